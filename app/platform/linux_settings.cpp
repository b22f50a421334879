#include "platform/linux_settings.hpp"

#include <QApplication>
#include <QMessageBox>

namespace kestrun::app {

namespace {

void inform(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, title);
  box.setInformativeText(text);
  box.addButton(QMessageBox::Ok);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  QApplication::setActiveWindow(&box);
  box.exec();
}

}  // namespace

void LinuxSettings::OpenSharing() {
  inform("Screen sharing is off",
         "The agent forwards phones to a VNC server on this computer, and none answers at its address. Turn on your "
         "desktop's screen sharing (in GNOME: Settings, Sharing, Remote Desktop), or start a VNC server that "
         "listens on this computer only, for example:\n\n  x11vnc -localhost -display :0 -forever");
}

void LinuxSettings::OpenLoginItems() {
  inform("The service is blocked",
         "An administrator has masked the kestrun-agent service, so it cannot start. They can allow it with:\n\n"
         "  sudo systemctl unmask kestrun-agent");
}

}  // namespace kestrun::app
