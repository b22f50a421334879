// What the user sees: the tray item and its menu, the three windows, the
// confirmations, and what happens at launch and when the app is opened again.
// GUI thread only.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/menu.hpp"
#include "model/model.hpp"

namespace kestrun::app {

// A modal alert with "Continue" (the default) and "Cancel"; true for Continue.
bool confirm(const std::string& title, const std::string& text);

// The tray icon: a network mark, green while online, blue with a solid
// white centre while a session is open, grey and struck out otherwise.
QIcon trayIcon(TrayState state);

// The controls as a menu, and as the widgets of the status window.
using ChooseFn = std::function<void(const MenuItem&)>;
void fillMenu(QMenu* menu, const std::vector<MenuItem>& items, const ChooseFn& choose);
QWidget* controlsWidget(const std::vector<MenuItem>& items, const ChooseFn& choose);

// Windows by title, made on first use and kept (closing only hides them).
class Windows {
 public:
  using Factory = std::function<QWidget*()>;
  QWidget* show(const QString& title, const Factory& make);

 private:
  std::map<QString, std::unique_ptr<QWidget>> open_;
};

// The status window: the controls, a divider and a note.
class StatusView : public QWidget {
 public:
  StatusView();
  void redraw(const std::vector<MenuItem>& items, const ChooseFn& choose);

 private:
  QWidget* controls_ = nullptr;
  std::vector<MenuItem> shown_;
};

// The pairing window: the invite's QR code (or a busy indicator) and a countdown.
class PairView : public QWidget {
 public:
  explicit PairView(std::shared_ptr<Model> model);
  void redraw();

 private:
  std::shared_ptr<Model> model_;
  QWidget* stack_ = nullptr;
  QLabel* image_ = nullptr;
  QWidget* busy_ = nullptr;
  QLabel* countdown_ = nullptr;
  std::string shownInvite_;
};

// The about window; runs the agent beside the app for its version line.
class AboutView : public QWidget {
 public:
  explicit AboutView(const QString& agentPath);
};
// The agent's `version` output, trimmed, or why it could not be run.
QString agentVersion(const QString& agentPath);

// The tray item, the windows and the launch and reopen behaviour.
class AppDelegate : public QObject {
 public:
  AppDelegate(std::shared_ptr<Model> model, Settings* settings, QString agentPath);
  // At the end of launching: the placement alert, or once the daemon's
  // status is known, the status window or nothing.
  void launched();
  // The app was opened again.
  void reopen();

 private:
  void scheduleRedraw();
  void redraw();
  void showPair();
  void showAbout();
  void showStatus();

  std::shared_ptr<Model> model_;
  Settings* settings_;
  QString agentPath_;
  MenuHooks hooks_;
  ChooseFn choose_;
  Windows windows_;
  QSystemTrayIcon tray_;
  QMenu menu_;
  std::vector<MenuItem> menuShown_;
  int iconShown_ = -1;
  bool redrawPending_ = false;
  bool launchPending_ = false;  // launched, waiting for the daemon's status
  QPointer<StatusView> status_;
  QPointer<PairView> pair_;
};

}  // namespace kestrun::app
