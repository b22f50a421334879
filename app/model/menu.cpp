/*
 * Builds the list of controls from a snapshot of the Model and carries out the item the user
 * picks. MenuState::Of copies the Model's fields, AgentControls turns that copy into items in
 * display order, and Choose maps an item's action to a Model call or a hook. An item for one phone
 * or session carries its own copy of it, so Choose needs no lookup in lists that a poll may have
 * replaced since the menu was built.
 */
#include "model/menu.hpp"

#include <chrono>

#include "base/format.hpp"
#include "platform/profile.hpp"

namespace kestrun::app {

namespace {

constexpr char screenSharingOff[] = "screen-sharing-off";

MenuItem text(std::string t) { return {.kind = MenuItem::Kind::text, .title = std::move(t)}; }
MenuItem button(std::string t, Action a, bool enabled = true) {
  return {.kind = MenuItem::Kind::button, .title = std::move(t), .action = a, .enabled = enabled};
}

}  // namespace

// Takes copies, so a state already handed out stays as it was when a later poll changes the Model.
MenuState MenuState::Of(const Model& m) {
  return {.status = m.status(),
          .phones = m.phones(),
          .sessions = m.sessions(),
          .recent = m.recent(),
          .message = m.message(),
          .login = m.login(),
          .daemon = m.daemonStatus(),
          .daemonChange = m.daemonChange(),
          .inApplications = m.inApplications()};
}

std::string statusLine(const MenuState& s) {
  if (!s.status) return s.message;
  return std::string(s.status->Online ? "Online" : "Connecting") + " \u00b7 " + s.status->Target;
}

bool onlineIcon(const MenuState& s) { return s.status && s.status->Online; }

namespace {
// 14:02 in local time.
std::string localClock(const base::TimePoint& t) { return base::FormatLocalMinute(t.t).substr(11); }
}  // namespace

// The status is tested first: without an online agent the icon is offline even if sessions are
// still listed.
TrayState trayState(const MenuState& s) {
  if (!onlineIcon(s)) return TrayState::offline;
  return s.sessions.empty() ? TrayState::online : TrayState::connected;
}

std::string connectedLine(const std::vector<Session>& sessions) {
  if (sessions.empty()) return "";
  std::string line = "Connected: ";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) line += ", ";
    line += sessions[i].Name + " (since " + localClock(sessions[i].Since) + ")";
  }
  return line;
}

// Works from the state alone and touches nothing else, so equal states give equal lists within one
// platform profile. The order of the push_back calls is the order on screen.
std::vector<MenuItem> AgentControls(const MenuState& s) {
  std::vector<MenuItem> out;
  out.push_back(text(statusLine(s)));
  // Without a status the first line already is the message, and adding it here as well would show
  // it twice.
  if (!s.message.empty() && s.status) out.push_back(text(s.message));
  if (!s.sessions.empty()) {
    out.push_back(text(connectedLine(s.sessions)));
    for (const Session& open : s.sessions) {
      MenuItem end = button("End " + open.Name + " (since " + localClock(open.Since) + ")\u2026", Action::endSession);
      // Sessions can share a name; Choose ends the one whose ID is in this copy.
      end.session = open;
      out.push_back(std::move(end));
    }
  }
  // While a change runs the status it started from no longer counts.
  auto daemonIs = [&s](ServiceStatus status) { return s.daemonChange == DaemonChange::none && s.daemon == status; };
  if (s.daemonChange == DaemonChange::turningOn)
    out.push_back(button("Turning On Kestrun Agent\u2026", Action::none, false));
  // Offered only where it can work: Model::changeDaemon ignores turning on when the app is not in
  // its folder.
  if (s.inApplications && (daemonIs(ServiceStatus::notRegistered) || daemonIs(ServiceStatus::notFound)))
    out.push_back(button("Turn On Kestrun Agent\u2026", Action::turnOn));
  if (daemonIs(ServiceStatus::requiresApproval)) {
    out.push_back(text("Allow Kestrun Agent in Login Items to start the service."));
    out.push_back(button("Open Login Items\u2026", Action::openLoginItems));
  }
  // Stays in the list but disabled while there is no status, as an invite has to come from a
  // running agent.
  out.push_back(button("Pair a Phone\u2026", Action::pair, s.status.has_value()));

  MenuItem phones{.kind = MenuItem::Kind::submenu, .title = "Paired Phones"};
  if (s.phones.empty()) phones.items.push_back(text("No phones paired"));
  for (const Phone& p : s.phones) {
    MenuItem remove = button("Remove " + p.Name + "\u2026", Action::removePhone);
    remove.phone = p;
    phones.items.push_back(std::move(remove));
  }
  out.push_back(std::move(phones));

  if (!s.recent.empty()) {
    MenuItem recent{.kind = MenuItem::Kind::submenu, .title = "Recent Sessions"};
    for (const PastSession& p : s.recent) {
      // Cut to whole seconds, so a session of 90.9 s counts as 90 s.
      const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(p.Until.t - p.Since.t);
      recent.items.push_back(text(p.Name + " \u00b7 " + base::FormatLocalMinute(p.Since.t) + " \u00b7 " +
                                  base::DurationText(lasted) + " \u00b7 " + p.Ended));
    }
    out.push_back(std::move(recent));
  }

  if (s.status && s.status->Setup == screenSharingOff) {
    out.push_back(button("Turn On Screen Sharing\u2026", Action::openSharing));
    out.push_back(text(std::string(platform::current().sharingHint)));
  }
  // The tick is the state at building time; choosing the item acts on the Model's state at that
  // moment instead.
  out.push_back({.kind = MenuItem::Kind::check, .title = "Open at Login", .action = Action::toggleLogin,
                 .checked = s.login});
  if (daemonIs(ServiceStatus::enabled)) out.push_back(button("Turn Off Kestrun Agent\u2026", Action::turnOff));
  if (s.daemonChange == DaemonChange::turningOff)
    out.push_back(button("Turning Off Kestrun Agent\u2026", Action::none, false));
  out.push_back(button("About Kestrun Agent", Action::about));
  out.push_back(button("Quit", Action::quit));
  return out;
}

// hooks.confirm must be set, as it is called untested for removing, ending, turning off and
// quitting. The other hooks may be empty, and their part is then skipped.
void Choose(const MenuItem& item, Model& model, const MenuHooks& hooks) {
  switch (item.action) {
    case Action::none:
      return;
    case Action::turnOn:
      model.changeDaemon(true);
      return;
    case Action::openLoginItems:
      if (hooks.settings) hooks.settings->OpenLoginItems();
      return;
    case Action::pair:
      // Comes before showPair because pair clears the previous invite at once, so the old one is
      // gone when the window is asked for.
      model.pair();
      if (hooks.showPair) hooks.showPair();
      return;
    case Action::removePhone:
      // An item without its phone is ignored; AgentControls fills it in for each removal item.
      if (!item.phone) return;
      if (hooks.confirm("Remove " + item.phone->Name + "?", "This phone will no longer be able to connect."))
        model.revoke(*item.phone);
      return;
    case Action::endSession:
      if (!item.session) return;
      if (hooks.confirm("End " + item.session->Name + "'s session?",
                        "It is disconnected now. The phone stays paired and can connect again."))
        model.end(item.session->ID);
      return;
    case Action::openSharing:
      if (hooks.settings) hooks.settings->OpenSharing();
      return;
    case Action::toggleLogin:
      model.changeLogin(!model.login());
      return;
    case Action::turnOff:
      if (hooks.confirm("Turn off Kestrun Agent?", "The key and paired phones will be kept."))
        model.changeDaemon(false);
      return;
    case Action::about:
      if (hooks.showAbout) hooks.showAbout();
      return;
    case Action::quit:
      // The question comes first, and hooks.quit runs only after a yes. Nothing here touches the
      // service, which is why the text can say that it keeps running.
      if (hooks.confirm("Quit Kestrun Agent?", "The service keeps running and the remote host remains reachable.") &&
          hooks.quit)
        hooks.quit();
      return;
  }
}

}  // namespace kestrun::app
