// The controls as data: the items each state shows, and what choosing them does.
#include <gtest/gtest.h>

#include "model/menu.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;

// One line per item: "kind title", with marks for disabled and checked, and
// a submenu's items in brackets.
std::string show(const MenuItem& it) {
  std::string s;
  switch (it.kind) {
    case MenuItem::Kind::text: s = "text "; break;
    case MenuItem::Kind::button: s = "button "; break;
    case MenuItem::Kind::check: s = it.checked ? "check[x] " : "check[ ] "; break;
    case MenuItem::Kind::submenu: s = "submenu "; break;
  }
  s += it.title;
  if (!it.enabled) s += " (disabled)";
  if (it.kind == MenuItem::Kind::submenu) {
    s += " [";
    for (std::size_t i = 0; i < it.items.size(); i++) s += (i ? " | " : "") + show(it.items[i]);
    s += "]";
  }
  return s;
}

std::vector<std::string> show(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(show(it));
  return out;
}

const Status onlineStatus{.Online = true, .Name = "Desk", .Target = "127.0.0.1:5900", .Proto = "vnc"};

TEST(Menu, ItemsForEachState) {
  const std::string fresh = "text Kestrun Agent is not running.";
  const std::string noPhones = "submenu Paired Phones [text No phones paired]";
  const std::string tail[] = {"button About Kestrun Agent", "button Quit"};
  const std::string sharingNote =
      "text Remote Management also works. Sign in with your macOS account name and password; a legacy VNC password is "
      "not needed.";
  Status connecting = onlineStatus;
  connecting.Online = false;
  Status sharingOff = onlineStatus;
  sharingOff.Setup = "screen-sharing-off";
  Status otherSetup = onlineStatus;
  otherSetup.Setup = "something-else";

  struct Case {
    const char* name;
    MenuState state;
    std::vector<std::string> want;
    bool icon;
  };
  const Case cases[] = {
      {"first start",
       {.message = "Kestrun Agent is not running.", .daemon = ServiceStatus::notRegistered, .inApplications = true},
       {fresh, "button Turn On Kestrun Agent\u2026", "button Pair a Phone\u2026 (disabled)", noPhones,
        "check[ ] Open at Login", tail[0], tail[1]},
       false},
      {"online, enabled, two phones, login on",
       {.status = onlineStatus, .phones = {{"Pixel", "abcd1234"}, {"iPad", "efgh5678"}}, .login = true,
        .daemon = ServiceStatus::enabled, .inApplications = true},
       {"text Online \u00b7 127.0.0.1:5900", "button Pair a Phone\u2026",
        "submenu Paired Phones [button Remove Pixel\u2026 | button Remove iPad\u2026]", "check[x] Open at Login",
        "button Turn Off Kestrun Agent\u2026", tail[0], tail[1]},
       true},
      {"connecting, with a failed request's message",
       {.status = connecting, .message = "devices.json: damaged", .daemon = ServiceStatus::enabled,
        .inApplications = true},
       {"text Connecting \u00b7 127.0.0.1:5900", "text devices.json: damaged", "button Pair a Phone\u2026", noPhones,
        "check[ ] Open at Login", "button Turn Off Kestrun Agent\u2026", tail[0], tail[1]},
       false},
      {"requires approval",
       {.status = onlineStatus, .daemon = ServiceStatus::requiresApproval, .inApplications = true},
       {"text Online \u00b7 127.0.0.1:5900", "text Allow Kestrun Agent in Login Items to start the service.",
        "button Open Login Items\u2026", "button Pair a Phone\u2026", noPhones, "check[ ] Open at Login", tail[0],
        tail[1]},
       true},
      {"not found, outside the applications folder",
       {.message = "Kestrun Agent is not running.", .daemon = ServiceStatus::notFound, .inApplications = false},
       {fresh, "button Pair a Phone\u2026 (disabled)", noPhones, "check[ ] Open at Login", tail[0], tail[1]},
       false},
      {"not found, in the applications folder",
       {.message = "x", .daemon = ServiceStatus::notFound, .inApplications = true},
       {"text x", "button Turn On Kestrun Agent\u2026", "button Pair a Phone\u2026 (disabled)", noPhones,
        "check[ ] Open at Login", tail[0], tail[1]},
       false},
      {"screen sharing off",
       {.status = sharingOff, .daemon = ServiceStatus::enabled, .inApplications = true},
       {"text Online \u00b7 127.0.0.1:5900", "button Pair a Phone\u2026", noPhones,
        "button Turn On Screen Sharing\u2026", sharingNote, "check[ ] Open at Login",
        "button Turn Off Kestrun Agent\u2026", tail[0], tail[1]},
       true},
      {"another setup value",
       {.status = otherSetup, .daemon = ServiceStatus::enabled, .inApplications = true},
       {"text Online \u00b7 127.0.0.1:5900", "button Pair a Phone\u2026", noPhones, "check[ ] Open at Login",
        "button Turn Off Kestrun Agent\u2026", tail[0], tail[1]},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(AgentControls(c.state)), c.want) << c.name;
    EXPECT_EQ(onlineIcon(c.state), c.icon) << c.name;
  }
}

// Choosing items: confirmations guard the three that change something
// lasting, and Cancel changes nothing.
TEST(Menu, ChoosingItems) {
  using testing::FakeService;
  auto queues = std::make_shared<testing::TestQueues>();
  auto daemon = std::make_shared<FakeService>(ServiceStatus::enabled);
  testing::ShortDir dir;
  ModelOptions opts;
  opts.call.socketPath = dir / "none.sock";
  auto model = Model::Create({queues, daemon, std::make_shared<FakeService>(), true}, opts);

  std::vector<std::string> asked;
  bool answer = false;
  int pairs = 0, abouts = 0, quits = 0;
  MenuHooks hooks{.confirm =
                      [&](const std::string& t, const std::string& x) {
                        asked.push_back(t + " / " + x);
                        return answer;
                      },
                  .showPair = [&] { pairs++; },
                  .showAbout = [&] { abouts++; },
                  .quit = [&] { quits++; }};
  MenuState st = MenuState::Of(*model);
  st.phones = {{"Pixel", "abcd1234"}};
  auto items = AgentControls(st);
  auto find = [&](const std::string& title) -> MenuItem {
    for (const auto& it : items) {
      if (it.title == title) return it;
      for (const auto& sub : it.items)
        if (sub.title == title) return sub;
    }
    ADD_FAILURE() << "no item " << title;
    return {};
  };

  for (bool yes : {false, true}) {
    answer = yes;
    Choose(find("Turn Off Kestrun Agent\u2026"), *model, hooks);
    Choose(find("Quit"), *model, hooks);
    Choose(find("Remove Pixel\u2026"), *model, hooks);
    EXPECT_EQ(daemon->unregisters, yes ? 1 : 0);
    EXPECT_EQ(quits, yes ? 1 : 0);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Turn off Kestrun Agent? / The key and paired phones will be kept.",
                       "Quit Kestrun Agent? / The service keeps running and the remote host remains reachable.",
                       "Remove Pixel? / This phone will no longer be able to connect.",
                       "Turn off Kestrun Agent? / The key and paired phones will be kept.",
                       "Quit Kestrun Agent? / The service keeps running and the remote host remains reachable.",
                       "Remove Pixel? / This phone will no longer be able to connect.",
                   }));
  Choose(find("Open at Login"), *model, hooks);
  EXPECT_TRUE(model->login());
  Choose(find("Pair a Phone\u2026"), *model, hooks);
  EXPECT_EQ(pairs, 1);
  Choose(find("About Kestrun Agent"), *model, hooks);
  EXPECT_EQ(abouts, 1);
  queues->RunFor(200ms);
}

}  // namespace
}  // namespace kestrun::app
