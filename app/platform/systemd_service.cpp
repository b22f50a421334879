#include "platform/systemd_service.hpp"

#include <QProcess>
#include <QStringList>

namespace kestrun::app {

namespace {

// systemctl answers at once for the status; a hung one is given up on.
constexpr std::chrono::milliseconds statusTimeout = std::chrono::seconds(10);
// Turning the unit on or off may ask for an administrator's password first.
constexpr std::chrono::milliseconds changeTimeout = std::chrono::minutes(5);
// How often a running tool looks at the stop flag.
constexpr int stopCheckMs = 100;

std::string lastLine(QByteArray text) {
  QList<QByteArray> lines = text.trimmed().split('\n');
  return lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
}

}  // namespace

base::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  QProcess p;
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  p.start(QString::fromStdString(program), qargs);
  if (!p.waitForStarted(static_cast<int>(timeout.count())))
    return base::NewError(program + ": " + p.errorString().toStdString());
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Bounded by `until`.
  while (!p.waitForFinished(stopCheckMs) && p.state() != QProcess::NotRunning) {
    if ((stop != nullptr && *stop) || std::chrono::steady_clock::now() >= until) {
      p.kill();
      p.waitForFinished(1000);
      return base::NewError(program + " did not finish");
    }
  }
  QByteArray out = p.readAllStandardOutput();
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::string why = lastLine(p.readAllStandardError());
    if (why.empty()) why = program + " failed with status " + std::to_string(p.exitCode());
    return base::NewError(why);
  }
  return out.toStdString();
}

ServiceStatus SystemdService::Status() {
  auto out = runTool("systemctl", {"show", unit_, "--property=LoadState,UnitFileState"}, statusTimeout, &stop_);
  if (!out) return ServiceStatus::notFound;  // no systemd here
  std::string load, file;
  for (const QByteArray& line : QByteArray::fromStdString(*out).split('\n')) {
    if (line.startsWith("LoadState=")) load = line.mid(10).trimmed().toStdString();
    if (line.startsWith("UnitFileState=")) file = line.mid(14).trimmed().toStdString();
  }
  if (load == "not-found" || load.empty()) return ServiceStatus::notFound;
  if (load == "masked") return ServiceStatus::requiresApproval;
  if (file == "enabled" || file == "enabled-runtime") return ServiceStatus::enabled;
  return ServiceStatus::notRegistered;
}

base::Error SystemdService::Register() {
  auto r = runTool("systemctl", {"enable", "--now", "--no-block", unit_}, changeTimeout, &stop_);
  return r ? base::Error() : r.error();
}

base::Error SystemdService::Unregister() {
  auto r = runTool("systemctl", {"disable", "--now", "--no-block", unit_}, changeTimeout, &stop_);
  return r ? base::Error() : r.error();
}

}  // namespace kestrun::app
