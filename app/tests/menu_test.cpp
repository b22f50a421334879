// The controls as data: the items each state shows, and what choosing them does.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "model/menu.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;

// One line per item: "kind title", with marks for disabled and checked, and
// a submenu's items in brackets.
std::string show(const MenuItem& it) {
  // The result is built left to right as kind, title, disabled mark and then bracketed children,
  // and the expected strings below depend on that exact order.
  std::string s;
  switch (it.kind) {
    case MenuItem::Kind::text: s = "text "; break;
    case MenuItem::Kind::button: s = "button "; break;
    // The checked flag shows only for this kind, so a flag set on any other kind would not appear
    // in a comparison.
    case MenuItem::Kind::check: s = it.checked ? "check[x] " : "check[ ] "; break;
    case MenuItem::Kind::submenu: s = "submenu "; break;
  }
  s += it.title;
  if (!it.enabled) s += " (disabled)";
  if (it.kind == MenuItem::Kind::submenu) {
    s += " [";
    // Each child goes through this same function, so nested submenus and disabled children keep
    // their marks. The separator goes before every item except the first: two phones give "[button
    // Remove Pixel… | button Remove iPad…]", and a submenu without items gives "[]".
    for (std::size_t i = 0; i < it.items.size(); i++) s += (i ? " | " : "") + show(it.items[i]);
    s += "]";
  }
  return s;
}

// Makes one string per top-level item in the same order, so an index into the result is also the
// index of the item it came from. Submenu children stay inside their parent's string.
std::vector<std::string> show(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(show(it));
  return out;
}

// The shared starting point for the cases. Tests copy it and alter one field, so a changed menu
// can be traced to that field.
const Status onlineStatus{.Online = true, .Name = "Desk", .Target = "127.0.0.1:5900", .Proto = "vnc"};

TEST(Menu, ItemsForEachState) {
  // The cases pass this sentence, without the "text " prefix, as the state's message, so the
  // expected line shows the message carried through unchanged.
  const std::string fresh = "text Kestrun Agent is not running.";
  const std::string noPhones = "submenu Paired Phones [text No phones paired]";
  const std::string tail[] = {"button About Kestrun Agent", "button Quit"};
  const std::string sharingNote =
      "text Any VNC server on 127.0.0.1:5900 works; \"Turn On Screen Sharing\u2026\" sets one up.";
  // Still has a status, but is not online: the first line must change to "Connecting" and the icon
  // must be off, while pairing stays enabled.
  Status connecting = onlineStatus;
  connecting.Online = false;
  Status sharingOff = onlineStatus;
  sharingOff.Setup = "screen-sharing-off";
  // Any value other than the screen sharing one must add nothing, so this case expects no sharing
  // button and no note.
  Status otherSetup = onlineStatus;
  otherSetup.Setup = "something-else";

  // Here want is the whole menu from top to bottom, so an extra, missing or reordered item fails
  // the case just as a wrong title does.
  struct Case {
    const char* name;
    MenuState state;
    std::vector<std::string> want;
    bool icon;
  };
  // Fields a case leaves out keep their defaults. The first start case sets no status and no
  // phones, which is why it expects a disabled pairing button and the "No phones paired" text.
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
      {"the daemon's status not read yet",
       {.message = "Kestrun Agent is not running.", .daemon = std::nullopt, .inApplications = true},
       {fresh, "button Pair a Phone\u2026 (disabled)", noPhones, "check[ ] Open at Login", tail[0], tail[1]},
       false},
      {"turning on",
       {.message = "Kestrun Agent is not running.", .daemon = ServiceStatus::notRegistered,
        .daemonChange = DaemonChange::turningOn, .inApplications = true},
       {fresh, "button Turning On Kestrun Agent\u2026 (disabled)", "button Pair a Phone\u2026 (disabled)", noPhones,
        "check[ ] Open at Login", tail[0], tail[1]},
       false},
      {"turning off, the unit masked meanwhile",
       {.status = onlineStatus, .daemon = ServiceStatus::requiresApproval, .daemonChange = DaemonChange::turningOff,
        .inApplications = true},
       {"text Online \u00b7 127.0.0.1:5900", "button Pair a Phone\u2026", noPhones, "check[ ] Open at Login",
        "button Turning Off Kestrun Agent\u2026 (disabled)", tail[0], tail[1]},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(AgentControls(c.state)), c.want) << c.name;
    // The icon follows the status and not the service: "connecting" has an enabled service and
    // expects false, while "requires approval" has an online status and expects true.
    EXPECT_EQ(onlineIcon(c.state), c.icon) << c.name;
  }
}

// Records each call by name in a single list, so a test can check both which settings were opened
// and in what order.
struct FakeSettings : Settings {
  void OpenSharing() override { opened.push_back("sharing"); }
  void OpenLoginItems() override { opened.push_back("login items"); }
  std::vector<std::string> opened;
};

// Choosing items: confirmations guard the three that change something
// lasting, Cancel changes nothing, and each item reaches the Model, the
// agent, the service or the views.
// Open sessions add the connected line and an End item each, the history a
// Recent Sessions submenu; the icon has a state of its own for them.
TEST(Menu, SessionsAndRecentOnes) {
  // Times shown in UTC for the test, the zone put back after it.
  struct Zone {
    // Empty when TZ was not set at all, which the destructor must tell apart from TZ set to some
    // text.
    std::optional<std::string> was;
    Zone() {
      // The value is copied into a string before setenv runs, because the pointer from getenv may
      // no longer be valid once the variable changes.
      if (const char* tz = std::getenv("TZ")) was = tz;
      ::setenv("TZ", "UTC0", 1);
      ::tzset();
    }
    // Being a destructor, this also runs when an ASSERT leaves the test early, so later tests do
    // not inherit UTC.
    ~Zone() {
      was ? ::setenv("TZ", was->c_str(), 1) : ::unsetenv("TZ");
      ::tzset();
    }
  } utc;
  // Builds a moment on 1 January 2025, so at(14, 2) is 14:02 UTC and is shown as "14:02" while the
  // zone above is in force.
  const auto at = [](int h, int m) {
    return base::TimePoint{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::hours(h) +
                               std::chrono::minutes(m),
                           0};
  };
  MenuState st{.status = onlineStatus};
  EXPECT_EQ(trayState(st), TrayState::online);
  EXPECT_EQ(connectedLine(st.sessions), "");
  st.sessions = {{"s1111111", "Pixel", "abcd1234", at(14, 2), 5, 7}, {"s2222222", "Galaxy", "efgh5678", at(9, 30), 0, 0}};
  // Start 13:00 and end 13:03 give the "3m0s" expected in the submenu line below.
  st.recent = {{"old11111", "Pixel", "abcd1234", at(13, 0), at(13, 3), 1, 2, "revoked"}};
  EXPECT_EQ(trayState(st), TrayState::connected);
  EXPECT_EQ(connectedLine(st.sessions), "Connected: Pixel (since 14:02), Galaxy (since 09:30)");
  auto items = AgentControls(st);
  auto lines = show(items);
  // An ASSERT, since the lines after it index into the vectors and must not run on a shorter menu.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "text Connected: Pixel (since 14:02), Galaxy (since 09:30)");
  EXPECT_EQ(lines[2], "button End Pixel (since 14:02)\u2026");
  EXPECT_EQ(lines[3], "button End Galaxy (since 09:30)\u2026");
  // The item carries its own session, so the second End button refers to the second session and
  // not merely to a matching title.
  EXPECT_EQ(items[3].session->ID, "s2222222");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "submenu Recent Sessions [text Pixel \u00b7 2025-01-01 13:00 \u00b7 3m0s \u00b7 revoked]"),
            lines.end());
  // The two sessions are still in the state here, so this checks which of the two conditions takes
  // precedence.
  st.status->Online = false;
  EXPECT_EQ(trayState(st), TrayState::offline) << "offline wins";
}

TEST(Menu, ChoosingItems) {
  using testing::FakeService;
  using testing::ScriptedAgent;
  // Declared before the agent and so destroyed after it, which keeps the directory in place while
  // the agent uses the socket path inside it.
  testing::ShortDir dir;
  ScriptedAgent agent(dir / "a.sock", [](int fd, const std::string&) { ScriptedAgent::Write(fd, "{}\n"); });
  auto queues = std::make_shared<testing::TestQueues>();
  // Starts enabled so that the menu offers Turn Off. The test keeps its own pointer to read the
  // call counters, and the second service passed to the model is a separate object that leaves
  // them alone.
  auto daemon = std::make_shared<FakeService>(ServiceStatus::enabled);
  ModelOptions opts;
  opts.call.socketPath = agent.path();
  auto model = Model::Create({queues, daemon, std::make_shared<FakeService>(), true}, opts);
  ASSERT_TRUE(queues->RunUntilIdle());
  // Counts exact matches over all requests so far, so other requests do not disturb it, but the
  // total carries over from one pass to the next.
  auto revokes = [&] {
    auto reqs = agent.requests();
    return std::count(reqs.begin(), reqs.end(), R"({"op":"revoke","device":"abcd1234"})");
  };

  std::vector<std::string> asked;
  bool answer = false;
  int pairs = 0, abouts = 0, quits = 0;
  FakeSettings settings;
  // The hooks capture locals by reference and hold a plain pointer to settings, so these must
  // outlive every Choose call. Changing answer later changes what confirm returns.
  MenuHooks hooks{.confirm =
                      [&](const std::string& t, const std::string& x) {
                        asked.push_back(t + " / " + x);
                        return answer;
                      },
                  .showPair = [&] { pairs++; },
                  .showAbout = [&] { abouts++; },
                  .quit = [&] { quits++; },
                  .settings = &settings};
  // A snapshot: it does not follow the model, so Turn Off can still be found in the second pass
  // and the later items come from this same state.
  MenuState st = MenuState::Of(*model);
  st.phones = {{"Pixel", "abcd1234"}};
  // Looks through the top level and one level of submenus, and returns a copy because the list
  // from AgentControls is gone after the loop. An unknown title records a failure and yields a
  // default item, so the test carries on.
  auto find = [&](const MenuState& state, const std::string& title) -> MenuItem {
    for (const auto& it : AgentControls(state)) {
      if (it.title == title) return it;
      for (const auto& sub : it.items)
        if (sub.title == title) return sub;
    }
    ADD_FAILURE() << "no item " << title;
    return {};
  };

  // Refusal must come first, because the counters only add up: they stay at 0 after the first pass
  // and reach 1 after the second.
  for (bool yes : {false, true}) {
    answer = yes;
    Choose(find(st, "Turn Off Kestrun Agent\u2026"), *model, hooks);
    Choose(find(st, "Quit"), *model, hooks);
    Choose(find(st, "Remove Pixel\u2026"), *model, hooks);
    // Choosing may only queue the work, so the queues are drained before the counters are read.
    ASSERT_TRUE(queues->RunUntilIdle());
    EXPECT_EQ(daemon->unregisters.load(), yes ? 1 : 0);
    EXPECT_EQ(quits, yes ? 1 : 0);
    EXPECT_EQ(revokes(), yes ? 1 : 0);
  }
  // Three items times two answers make six questions, so refusing once does not stop an item from
  // asking again.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Turn off Kestrun Agent? / The key and paired phones will be kept.",
                       "Quit Kestrun Agent? / The service keeps running and the remote host remains reachable.",
                       "Remove Pixel? / This phone will no longer be able to connect.",
                       "Turn off Kestrun Agent? / The key and paired phones will be kept.",
                       "Quit Kestrun Agent? / The service keeps running and the remote host remains reachable.",
                       "Remove Pixel? / This phone will no longer be able to connect.",
                   }));
  // Cleared so that the final check covers only the items chosen from here on. It is needed
  // because answer is still true, and an unexpected question would otherwise pass unnoticed.
  asked.clear();

  // The rest ask nothing.
  Choose(find(st, "Open at Login"), *model, hooks);
  EXPECT_TRUE(model->login());
  Choose(find(st, "Pair a Phone\u2026"), *model, hooks);
  EXPECT_EQ(pairs, 1);
  ASSERT_TRUE(queues->RunUntilIdle());
  EXPECT_EQ(agent.requests().back(), R"({"op":"pair"})");
  Choose(find(st, "About Kestrun Agent"), *model, hooks);
  EXPECT_EQ(abouts, 1);

  // Read afresh, since the confirmed Turn Off has unregistered the service and the older snapshot
  // still shows it enabled.
  MenuState off = MenuState::Of(*model);
  ASSERT_EQ(off.daemon, ServiceStatus::notRegistered);
  Choose(find(off, "Turn On Kestrun Agent\u2026"), *model, hooks);
  ASSERT_TRUE(queues->RunUntilIdle());
  EXPECT_EQ(daemon->registers.load(), 1);

  Status sharingOff = onlineStatus;
  sharingOff.Setup = "screen-sharing-off";
  // These states are written by hand. The second sets no service status at all, which shows that
  // the sharing button depends on Setup alone.
  Choose(find({.status = sharingOff, .daemon = ServiceStatus::requiresApproval}, "Open Login Items\u2026"), *model, hooks);
  Choose(find({.status = sharingOff}, "Turn On Screen Sharing\u2026"), *model, hooks);
  EXPECT_EQ(settings.opened, (std::vector<std::string>{"login items", "sharing"}));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace kestrun::app
