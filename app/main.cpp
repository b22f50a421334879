// kestrun-app: the tray app "Kestrun Agent".
//
//   kestrun-app                       the app
//   kestrun-app -control-socket PATH  talk to the agent at PATH instead of the
//                                     system agent (for tests)
//   kestrun-app -version              print the version line and exit (no
//                                     display needed)
//
// Opening the app while it runs hands over to the running one, which shows
// its status window (platform/single_instance.hpp: only between processes of
// the same user).
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/format.hpp"
#include "model/model.hpp"
#include "model/placement.hpp"
#include "platform/notifier.hpp"
#include "platform/autostart.hpp"
#include "platform/linux_settings.hpp"
#include "platform/qt_queues.hpp"
#include "platform/single_instance.hpp"
#include "platform/systemd_service.hpp"
#include "version/version.hpp"
#include "views/views.hpp"

namespace {

using namespace kestrun::app;

// The folder the app must run from: where the agent's systemd unit starts
// the agent, which the app carries beside itself.
constexpr char appFolder[] = KESTRUN_APP_FOLDER;

constexpr char usageLine[] = "usage: kestrun-app [-control-socket PATH] [-version]\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so that they need no display.
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "-version" || arg == "--version") {
      std::printf("%s\n", kestrun::version::Line("kestrun-app", kestrun::version::Embedded()).c_str());
      return 0;
    }
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(usageLine, stderr);
      return 0;
    }
  }
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("kestrun-app");
  QApplication::setApplicationVersion(QString::fromStdString(kestrun::version::Text(kestrun::version::Embedded())));
  QApplication::setDesktopFileName("kestrun-app");
  QApplication::setQuitOnLastWindowClosed(false);

  ModelOptions opts;
  QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); i++) {
    if ((args[i] == "-control-socket" || args[i] == "--control-socket") && i + 1 < args.size()) {
      opts.call.socketPath = args[++i].toStdString();
    } else {
      std::fputs(usageLine, stderr);
      return 2;
    }
  }

  const std::string addr = ReopenAddress();
  const HandOver handOver = HandOverTo(addr);
  if (handOver.outcome == HandOver::handed) return 0;

  const QString self = QApplication::applicationFilePath();
  auto queues = std::make_shared<QtQueues>();
  auto daemon = std::make_shared<SystemdService>();
  auto login = std::make_shared<AutostartEntry>(self.toStdString());
  LinuxSettings settings(queues, (QApplication::applicationDirPath() + "/kestrun-agent").toStdString());
  bool inApps = inApplications(self.toStdString(), appFolder);

  int status;
  {
    auto model = Model::Create({queues, daemon, login, inApps, notifyDesktop}, opts);
    AppDelegate delegate(model, &settings, QApplication::applicationDirPath() + "/kestrun-agent");
    ReopenListener reopenListener([&delegate] { delegate.reopen(); });
    // Another user's file cannot be replaced: run without the hand-over.
    if (handOver.outcome == HandOver::foreign) {
      std::fprintf(stderr,
                   "kestrun-app: not handing over at %s: %s; starting without the hand-over socket (opening the "
                   "app again starts another copy)\n",
                   kestrun::base::WithoutControls(addr).c_str(), handOver.why.c_str());
    } else if (auto err = reopenListener.Listen(addr)) {
      std::fprintf(stderr, "kestrun-app: cannot listen at %s: %s; opening the app again starts another copy\n",
                   kestrun::base::WithoutControls(addr).c_str(), err.Message().c_str());
    }
    QTimer::singleShot(0, &delegate, [&] { delegate.launched(); });
    status = QApplication::exec();
  }
  // A change of the service still waiting at a prompt is given up, so that
  // the workers (joined as the queues go) end.
  daemon->Stop();
  return status;
}
