#include "platform/autostart.hpp"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace kestrun::app {

AutostartEntry::AutostartEntry(std::string program) : program_(std::move(program)) {
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  path_ = (config + "/autostart/kestrun-app.desktop").toStdString();
}

ServiceStatus AutostartEntry::Status() {
  QFile f(QString::fromStdString(path_));
  if (!f.open(QIODevice::ReadOnly)) return ServiceStatus::notRegistered;
  // An entry is a few lines; read no more than a page of it.
  QByteArray text = f.read(4096);
  return text.contains("\nHidden=true") ? ServiceStatus::notRegistered : ServiceStatus::enabled;
}

base::Error AutostartEntry::Register() {
  QString path = QString::fromStdString(path_);
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return base::NewError(path_ + ": cannot make its folder");
  // Exec takes the program quoted: inside quotes a backslash, a double quote, a backtick and a dollar sign take a
  // backslash, itself escaped once more in the entry's text; % doubles.
  QString exec = QString::fromStdString(program_);
  exec.replace("\\", "\\\\\\\\").replace("\"", "\\\\\"").replace("`", "\\\\`").replace("$", "\\\\$").replace("%", "%%");
  QByteArray entry = "[Desktop Entry]\nType=Application\nName=Kestrun Agent\nExec=\"" + exec.toUtf8() +
                     "\"\nIcon=kestrun-app\nX-GNOME-Autostart-enabled=true\n";
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(entry) != entry.size() || !f.commit())
    return base::NewError(path_ + ": " + f.errorString().toStdString());
  return {};
}

base::Error AutostartEntry::Unregister() {
  QFile f(QString::fromStdString(path_));
  if (f.exists() && !f.remove()) return base::NewError(path_ + ": " + f.errorString().toStdString());
  return {};
}

}  // namespace kestrun::app
