#include "platform/notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace kestrun::app {

namespace {
constexpr char service[] = "org.freedesktop.Notifications";
constexpr char path[] = "/org/freedesktop/Notifications";
// Shown for the service's default time.
constexpr int defaultTimeout = -1;
}  // namespace

void notifyDesktop(const std::string& title, const std::string& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage msg = QDBusMessage::createMethodCall(service, path, service, "Notify");
  msg << QString("Kestrun Agent") << 0u << QString("kestrun-app") << QString::fromStdString(title)
      << QString::fromStdString(text) << QStringList() << QVariantMap() << defaultTimeout;
  // The answer (the notification's number) is not needed.
  msg.setAutoStartService(false);
  bus.send(msg);
}

}  // namespace kestrun::app
