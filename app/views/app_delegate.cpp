#include <QApplication>
#include <QMessageBox>

#include "platform/profile.hpp"
#include "views/views.hpp"

namespace kestrun::app {

AppDelegate::AppDelegate(std::shared_ptr<Model> model, Settings* settings, QString agentPath)
    : model_(std::move(model)), settings_(settings), agentPath_(std::move(agentPath)) {
  hooks_ = {.confirm = confirm,
            .showPair = [this] { showPair(); },
            .showAbout = [this] { showAbout(); },
            .quit = [] { QApplication::quit(); },
            .settings = settings_};
  // Chosen items run after the menu has closed, from the event loop.
  choose_ = [this](const MenuItem& it) {
    QTimer::singleShot(0, this, [this, it] { Choose(it, *model_, hooks_); });
  };
  tray_.setToolTip("Kestrun Agent");
  tray_.setContextMenu(&menu_);
  // A left click opens the same menu as a right click.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  model_->Observe([this] { scheduleRedraw(); });
  redraw();
  tray_.show();
}

void AppDelegate::scheduleRedraw() {
  // One redraw per turn of the event loop however many fields changed.
  if (redrawPending_) return;
  redrawPending_ = true;
  QTimer::singleShot(0, this, [this] {
    redrawPending_ = false;
    redraw();
  });
}

void AppDelegate::redraw() {
  MenuState state = MenuState::Of(*model_);
  std::vector<MenuItem> items = AgentControls(state);
  const TrayState icon = trayState(state);
  if (static_cast<int>(icon) != iconShown_) {
    iconShown_ = static_cast<int>(icon);
    tray_.setIcon(trayIcon(icon));
  }
  const std::string connected = connectedLine(state.sessions);
  tray_.setToolTip(connected.empty() ? "Kestrun Agent" : QString::fromStdString(connected));
  if (items != menuShown_) {
    menuShown_ = items;
    fillMenu(&menu_, items, choose_);
  }
  if (status_) status_->redraw(items, choose_);
  if (pair_) pair_->redraw();
  if (launchPending_ && state.daemon) {
    launchPending_ = false;
    if (*state.daemon != ServiceStatus::enabled) showStatus();
  }
}

void AppDelegate::showPair() {
  windows_.show("Pair a Phone", [this] {
    pair_ = new PairView(model_);
    return pair_.data();
  });
}

void AppDelegate::showAbout() {
  windows_.show("About Kestrun Agent", [this] { return new AboutView(agentPath_); });
}

void AppDelegate::showStatus() {
  windows_.show("Kestrun Agent", [this] {
    status_ = new StatusView;
    status_->redraw(AgentControls(MenuState::Of(*model_)), choose_);
    return status_.data();
  });
}

void AppDelegate::launched() {
  if (!model_->inApplications()) {
    QMessageBox box;
    box.setWindowTitle("Kestrun Agent");
    box.setText(QString::fromUtf8(platform::current().placementTitle.data(), qsizetype(platform::current().placementTitle.size())));
    box.setInformativeText(QString::fromUtf8(platform::current().placementText.data(), qsizetype(platform::current().placementText.size())));
    box.addButton("Quit", QMessageBox::AcceptRole);
    box.activateWindow();
    box.exec();
    QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
    return;
  }
  // Decided once the daemon's status has been read (redraw), which may be
  // now.
  launchPending_ = true;
  redraw();
}

void AppDelegate::reopen() { showStatus(); }

}  // namespace kestrun::app
