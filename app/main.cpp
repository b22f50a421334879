// kestrun-app: the tray app "Kestrun Agent".
//
//   kestrun-app                       the app
//   kestrun-app -control-socket PATH  talk to the agent at PATH instead of the
//                                     system agent (for tests)
//
// Opening the app while it runs hands over to the running one, which shows
// its status window.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstring>

#include "model/model.hpp"
#include "model/placement.hpp"
#include "platform/autostart.hpp"
#include "platform/linux_settings.hpp"
#include "platform/qt_queues.hpp"
#include "platform/systemd_service.hpp"
#include "views/views.hpp"

namespace {

using namespace kestrun::app;

// The folder the app must run from: where the agent's systemd unit starts
// the agent, which the app carries beside itself.
constexpr char appFolder[] = KESTRUN_APP_FOLDER;

// The running app's hand-over socket, private to the user.
QString reopenAddress() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir + "/kestrun-app-" + QString::number(::getuid()) + ".sock";
}

// True when another instance took the request to reopen.
bool handOver(const QString& addr) {
  QLocalSocket s;
  s.connectToServer(addr);
  if (!s.waitForConnected(1000)) return false;
  s.write("reopen\n");
  s.waitForBytesWritten(1000);
  // The running app answers once it has the request.
  s.waitForReadyRead(2000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("kestrun-app");
  QApplication::setApplicationVersion(KESTRUN_APP_VERSION);
  QApplication::setDesktopFileName("kestrun-app");
  QApplication::setQuitOnLastWindowClosed(false);

  ModelOptions opts;
  QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); i++) {
    if ((args[i] == "-control-socket" || args[i] == "--control-socket") && i + 1 < args.size()) {
      opts.call.socketPath = args[++i].toStdString();
    } else {
      std::fprintf(stderr, "usage: kestrun-app [-control-socket PATH]\n");
      return 2;
    }
  }

  QString addr = reopenAddress();
  if (handOver(addr)) return 0;
  QLocalServer reopenServer;
  reopenServer.setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(addr);
  reopenServer.listen(addr);

  const QString self = QApplication::applicationFilePath();
  auto queues = std::make_shared<QtQueues>();
  auto daemon = std::make_shared<SystemdService>();
  auto login = std::make_shared<AutostartEntry>(self.toStdString());
  LinuxSettings settings;
  bool inApps = inApplications(self.toStdString(), appFolder);

  int status;
  {
    auto model = Model::Create({queues, daemon, login, inApps}, opts);
    AppDelegate delegate(model, &settings, QApplication::applicationDirPath() + "/kestrun-agent");
    QObject::connect(&reopenServer, &QLocalServer::newConnection, &delegate, [&] {
      while (QLocalSocket* c = reopenServer.nextPendingConnection()) {
        c->write("ok\n");
        c->flush();
        c->disconnectFromServer();
        QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
        delegate.reopen();
      }
    });
    QTimer::singleShot(0, &delegate, [&] { delegate.launched(); });
    status = QApplication::exec();
  }
  return status;
}
