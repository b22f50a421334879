#include "platform/autostart.hpp"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "base/files.hpp"

namespace kestrun::app {

namespace {

// The entry this app writes is some 150 bytes; a desktop's own additions
// keep it well under this.
constexpr std::size_t autostartEntryLimit = 64 * 1024;

}  // namespace

AutostartEntry::AutostartEntry(std::string program) : program_(std::move(program)) {
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  path_ = (config + "/autostart/kestrun-app.desktop").toStdString();
}

ServiceStatus AutostartEntry::Status() {
  // An entry is a few lines. Anything that cannot be read as one (missing,
  // not a regular file, a FIFO that would block, over the limit) is no entry.
  auto text = base::ReadFile(path_, autostartEntryLimit);
  if (!text) return ServiceStatus::notRegistered;
  return text->find("\nHidden=true") != std::string::npos ? ServiceStatus::notRegistered : ServiceStatus::enabled;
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
