// The app's controls as data: which items show in which state, and what
// choosing each one does. The tray menu and the status window both render
// this list (views/), so they always offer the same commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "model/services.hpp"

namespace kestrun::app {

// What the controls depend on.
struct MenuState {
  std::optional<Status> status;
  std::vector<Phone> phones;
  std::vector<Session> sessions;
  std::vector<PastSession> recent;
  std::string message;
  bool login = false;
  // None until first read: then no item depends on it.
  std::optional<ServiceStatus> daemon = ServiceStatus::notRegistered;
  // While one runs, its item shows so, disabled, in place of the others
  // that depend on the daemon.
  DaemonChange daemonChange = DaemonChange::none;
  bool inApplications = false;

  // The Model's fields.
  static MenuState Of(const Model& m);
};

enum class Action {
  none,
  turnOn,          // changeDaemon(true)
  openLoginItems,  // the system's login items
  pair,            // pair, then the pairing window
  removePhone,     // confirm, then revoke(phone)
  endSession,      // confirm, then end(session)
  openSharing,     // the screen-sharing settings
  toggleLogin,     // changeLogin(!login)
  turnOff,         // confirm, then changeDaemon(false)
  about,           // the about window
  quit,            // confirm, then end the app
};

struct MenuItem {
  enum class Kind { text, button, submenu, check };
  Kind kind = Kind::text;
  std::string title;
  Action action = Action::none;
  bool enabled = true;
  bool checked = false;          // check items
  std::optional<Phone> phone;    // removePhone
  std::optional<Session> session;  // endSession
  std::vector<MenuItem> items;   // submenu
  bool operator==(const MenuItem&) const = default;
};

// "Online · target", "Connecting · target", or the message when there is no status.
std::string statusLine(const MenuState& s);
// Whether the tray icon shows the agent online.
bool onlineIcon(const MenuState& s);

// The tray icon's three states.
enum class TrayState { offline, online, connected };
TrayState trayState(const MenuState& s);
// "Connected: Pixel (since 14:02)", the names and times of every open
// session joined with ", " (local time); empty when none is open.
std::string connectedLine(const std::vector<Session>& sessions);

// The items, top to bottom. A change of the daemon under way shows as
// "Turning On Kestrun Agent…" or "Turning Off Kestrun Agent…", disabled,
// where the item that started it was.
std::vector<MenuItem> AgentControls(const MenuState& s);

// What the views do for the actions that leave the Model.
struct MenuHooks {
  std::function<bool(const std::string& title, const std::string& text)> confirm;
  std::function<void()> showPair;
  std::function<void()> showAbout;
  std::function<void()> quit;
  Settings* settings = nullptr;
};

// Carries out what choosing `item` means.
void Choose(const MenuItem& item, Model& model, const MenuHooks& hooks);

}  // namespace kestrun::app
