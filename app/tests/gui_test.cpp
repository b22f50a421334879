// kestrun-app on a real X server (Xvfb) with a tray host, driven through the
// X server with xdotool: the tray icon and menu, the status window in three
// states, the pairing window's QR code, the about window, and the hand-over
// to a running app when another user may share its socket's directory
// (app_socket_peer plays that user through setpriv). Screenshots are
// kept in the build tree (app/artefacts/) and checked: the QR code decodes
// to an invite that a phone redeems, the icon has its colours, the menu has
// its rows, and the buttons found in the windows do what they say.
//
// Skips when Xvfb, a tray host (trayer or tint2), xdotool, ImageMagick's
// import or zbarimg is missing (scripts/bootstrap.sh installs them).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent_lab.hpp"
#include "control/address.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "process.hpp"
#include "report_hook.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;
using integration::Process;
namespace fs = std::filesystem;

// The program's full path from PATH, or "".
std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program to its end (at most 30 s).
Ran run(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  Process p(path, args, env);
  if (!p.started()) return {};
  auto st = p.Wait(30s);
  return {st.value_or(-1), p.Out()};
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Pixels of `img` in `r` within `tol` of `colour` in each channel.
int countColour(const QImage& img, Rect r, QRgb colour, int tol = 24) {
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(img.height(), r.y + r.h); y++)
    for (int x = std::max(0, r.x); x < std::min(img.width(), r.x + r.w); x++) {
      QRgb p = img.pixel(x, y);
      if (std::abs(qRed(p) - qRed(colour)) <= tol && std::abs(qGreen(p) - qGreen(colour)) <= tol &&
          std::abs(qBlue(p) - qBlue(colour)) <= tol)
        n++;
    }
  return n;
}

// The bands of rows in `r` that hold something darker than the background
// (text, borders): one per menu row or control.
std::vector<std::pair<int, int>> bands(const QImage& img, Rect r, int margin = 4) {
  std::vector<std::pair<int, int>> out;
  QRgb bg = img.pixel(r.x + 1, r.y + r.h - 2);
  int start = -1;
  for (int y = r.y + 2; y < r.y + r.h - 2; y++) {
    bool ink = false;
    for (int x = r.x + margin; x < r.x + r.w - margin && !ink; x++) {
      QRgb p = img.pixel(x, y);
      ink = std::abs(qGray(p) - qGray(bg)) > 60;
    }
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      // A gap of a few rows (the dot of an i) belongs to the same line.
      if (!out.empty() && start - out.back().second <= 3)
        out.back().second = y;
      else
        out.push_back({start, y});
      start = -1;
    }
  }
  return out;
}

QImage crop(const QImage& img, Rect r) { return img.copy(r.x, r.y, r.w, r.h); }

// A fake systemctl for the app's service layer: the unit's state in a file
// beside it, every call logged. While a file "hold" is beside it, enable
// waits (at most 20 s) for a file "go", as for an authorization prompt.
constexpr char fakeSystemctl[] = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/systemctl.log"
state=$(cat "$here/unit-state" 2>/dev/null || echo disabled)
case "$1" in
--user)
  echo "Failed to connect to bus: No medium found" >&2
  exit 1 ;;
show)
  case "$state" in
  not-found) printf 'LoadState=not-found\nUnitFileState=\n' ;;
  masked) printf 'LoadState=masked\nUnitFileState=masked\n' ;;
  *) printf 'LoadState=loaded\nUnitFileState=%s\n' "$state" ;;
  esac ;;
enable)
  n=0
  while [ -e "$here/hold" ] && [ ! -e "$here/go" ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n + 1)); done
  echo enabled > "$here/unit-state" ;;
disable) echo disabled > "$here/unit-state" ;;
esac
)";

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "zbarimg"}) {
      if (which(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/bootstrap.sh installs it)";
    }
    std::string tray = which("trayer"), tint = which("tint2");
    if (tray.empty() && tint.empty()) GTEST_SKIP() << "no tray host: neither trayer nor tint2 is installed";

    // -displayfd: the server picks a free display and prints its number.
    // -noreset: by default the server resets whenever its last client
    // leaves, closing every connection it has just accepted; the tests'
    // short-lived clients (xdotool, import) leave all the time, and a tray
    // host or app connecting at that moment would find no display.
    xvfb_ = std::make_unique<Process>(which("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                              "1280x800x24", "-nolisten", "tcp",
                                                                              "-noreset"});
    ASSERT_TRUE(xvfb_->WaitOut("\n", 20s)) << xvfb_->Err();
    display_ = ":" + std::string(base::TrimSpace(xvfb_->Out()));
    trayClass_ = tray.empty() ? "tint2" : "trayer";
    if (!tray.empty())
      trayHost_ = std::make_unique<Process>(tray, std::vector<std::string>{"--edge", "top", "--align", "right",
                                                                           "--widthtype", "request", "--height", "32",
                                                                           "--transparent", "false", "--tint",
                                                                           "0xffffff", "--SetDockType", "true"},
                                            env());
    else
      trayHost_ = std::make_unique<Process>(tint, std::vector<std::string>{}, env());
    ASSERT_TRUE(waitFor([&] { return !search({"--class", trayClass_}).empty(); }, 20s))
        << "the tray host did not start\n"
        << trayHost_->Err();

    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "cfg");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "bin/systemctl") << fakeSystemctl;
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    // Beside the test program, in the build tree.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    artefacts_ = fs::read_symlink("/proc/self/exe").parent_path() / "artefacts" / info->name();
    fs::create_directories(artefacts_);
  }

  void TearDown() override {
    apps_.clear();
    trayHost_.reset();
    xvfb_.reset();
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    // In the TSan build: Qt's own thread hand-overs, which TSan cannot see
    // (tests/tsan-qt.supp), and QProcess's fork of the threaded app (for
    // the agent's version), whose child only execs.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string tsanOptions = std::string(tsan ? tsan : "") + (tsan && *tsan ? ":" : "") +
                              "die_after_fork=0:suppressions=" + KESTRUN_APP_SOURCE_DIR + "/tests/tsan-qt.supp";
    std::vector<std::string> vars{"DISPLAY=" + display_,
                                  "TSAN_OPTIONS=" + tsanOptions,
                                  "QT_QPA_PLATFORM=xcb",
                                  "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
    if (shared_) vars.insert(vars.end(), {"XDG_RUNTIME_DIR", "TMPDIR=" + shared_->path()});
    if (!bus_.empty()) vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    return vars;
  }

  // The apps started from now on have no runtime directory and a temporary
  // directory that every user may write to (mode 1777, like /tmp): no
  // XDG_RUNTIME_DIR, and the runtime directory Qt would make there
  // instead taken by a plain file. Returns where the hand-over socket goes.
  std::string shareTemporaryDirectory() {
    shared_.emplace();
    fs::permissions(shared_->path(), fs::perms::all | fs::perms::sticky_bit);
    const passwd* me = ::getpwuid(::geteuid());
    std::ofstream(*shared_ / ("runtime-" + std::string(me ? me->pw_name : "")));
    return *shared_ / ("kestrun-app-" + std::to_string(::getuid()) + ".sock");
  }

  void unitState(const std::string& s) { std::ofstream(dir_ / "bin/unit-state") << s << "\n"; }
  void touch(const std::string& name) { std::ofstream(dir_ / "bin" / name) << ""; }
  std::string systemctlLog() {
    std::ifstream f(dir_ / "bin/systemctl.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }

  Process& launch(const std::string& socket) {
    apps_.push_back(
        std::make_unique<Process>(KESTRUN_APP_BINARY, std::vector<std::string>{"-control-socket", socket}, env()));
    EXPECT_TRUE(apps_.back()->started()) << apps_.back()->startError();
    return *apps_.back();
  }

  std::string xdo(const std::vector<std::string>& args) { return run(which("xdotool"), args, env()).out; }
  std::vector<std::string> search(std::vector<std::string> args) {
    args.insert(args.begin(), {"search", "--onlyvisible"});
    std::vector<std::string> ids;
    std::stringstream s(xdo(args));
    for (std::string id; s >> id;) ids.push_back(id);
    return ids;
  }
  Rect geometry(const std::string& id) {
    Rect r;
    std::stringstream s(xdo({"getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(s, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      int v = std::atoi(line.c_str() + eq + 1);
      std::string k = line.substr(0, eq);
      if (k == "X") r.x = v;
      if (k == "Y") r.y = v;
      if (k == "WIDTH") r.w = v;
      if (k == "HEIGHT") r.h = v;
    }
    return r;
  }
  // The visible window titled exactly `title`.
  std::optional<std::string> window(const std::string& title, std::chrono::milliseconds timeout = 20s) {
    std::optional<std::string> id;
    waitFor(
        [&] {
          // The tray icon's own window bears the app's name too: windows
          // are the ones bigger than an icon.
          for (const auto& w : search({"--name", "^" + title + "$"})) {
            Rect r = geometry(w);
            if (r.w > 100 && r.h > 60) id = w;
          }
          return id.has_value();
        },
        timeout);
    return id;
  }
  // Where the tray host sits (its icon is ours).
  Rect tray() {
    Rect best;
    for (const auto& id : search({"--class", trayClass_})) {
      Rect r = geometry(id);
      if (r.w * r.h > best.w * best.h) best = r;
    }
    return best;
  }

  // A screenshot once `r` (or the window `id`, wherever it is) has been
  // painted: two shots in a row alike there, and not blank.
  QImage settled(const std::string& name, const std::function<Rect()>& where) {
    QImage screen, last;
    Rect lastRect{-1, -1, -1, -1};
    bool ok = waitFor(
        [&] {
          Rect r = where();
          screen = shot(name);
          QImage part = crop(screen, r);
          bool same = r.x == lastRect.x && r.y == lastRect.y && r.w == lastRect.w && r.h == lastRect.h &&
                      part == last && !bands(screen, r).empty();
          last = part;
          lastRect = r;
          return same;
        },
        10s);
    EXPECT_TRUE(ok) << name << ": still changing";
    return screen;
  }
  QImage settled(const std::string& name, const std::string& id) {
    return settled(name, [&] { return geometry(id); });
  }
  QImage settled(const std::string& name, Rect r) {
    return settled(name, [r] { return r; });
  }
  // The tray's menu when it shows.
  std::optional<Rect> trayMenu(std::chrono::milliseconds timeout) {
    std::optional<Rect> menu;
    waitFor(
        [&] {
          for (const auto& id : search({"--class", "kestrun-app"})) {
            Rect r = geometry(id);
            if (r.h > 100 && r.y < 100 && r.x > 600) menu = r;
          }
          return menu.has_value();
        },
        timeout);
    return menu;
  }

  QImage shot(const std::string& name) {
    std::string file = (artefacts_ / (name + ".png")).string();
    run(which("import"), {"-display", display_, "-window", "root", file});
    QImage img(QString::fromStdString(file));
    EXPECT_FALSE(img.isNull()) << "no screenshot " << file;
    return img.convertToFormat(QImage::Format_RGB32);
  }
  std::string save(const QImage& img, const std::string& name) {
    std::string file = (artefacts_ / (name + ".png")).string();
    img.save(QString::fromStdString(file));
    return file;
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  void click(int x, int y, int button = 1) {
    xdo({"mousemove", std::to_string(x), std::to_string(y)});
    xdo({"click", std::to_string(button)});
  }
  void keys(const std::string& id, const std::vector<std::string>& names) {
    xdo({"windowfocus", "--sync", id});
    for (const auto& k : names) xdo({"key", "--window", id, k});
  }

  testing::ShortDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  std::optional<testing::ShortDir> shared_;
  fs::path artefacts_;
  std::string display_, trayClass_;
  std::string bus_;  // a session bus of the test's own, when started
  std::unique_ptr<Process> xvfb_, trayHost_;
  std::vector<std::unique_ptr<Process>> apps_;
};

constexpr QRgb green = 0xff2e9d4b, grey = 0xff8c8c8c, red = 0xffd03030;

// No agent, the unit not enabled: the status window comes up at launch, its
// first button turns the service on (the app stays live while systemctl
// waits, as at an authorization prompt), the tray shows the offline icon
// and its menu, whose About item opens the about window.
TEST_F(Desktop, NotRunningTrayMenuAndAbout) {
  unitState("disabled");
  launch((dir_ / "none.sock").string());
  auto status = window("Kestrun Agent");
  ASSERT_TRUE(status) << "the status window shows at launch when the service is not on";
  Rect t = tray();
  QImage screen;
  EXPECT_TRUE(waitFor(
      [&] {
        screen = shot("tray-not-running");
        return countColour(screen, t, grey) > 20;
      },
      10s))
      << "the offline icon is grey";
  EXPECT_GT(countColour(screen, t, red, 40), 5) << "and struck out in red";
  EXPECT_EQ(countColour(screen, t, green), 0);
  save(crop(settled("status-not-running", *status), geometry(*status)), "status-not-running-window");

  // The first button is "Turn On Kestrun Agent…". While systemctl waits the
  // tray's menu still opens.
  touch("hold");
  keys(*status, {"space"});
  const std::string enable = "enable --now --no-block kestrun-agent.service";
  ASSERT_TRUE(waitFor([&] { return systemctlLog().find(enable) != std::string::npos; }, 10s)) << systemctlLog();
  click(t.x + t.w / 2, t.y + t.h / 2, 3);
  std::optional<Rect> menu = trayMenu(10s);
  ASSERT_TRUE(menu) << "no menu while systemctl waits";
  save(crop(settled("tray-menu-turning-on", *menu), *menu), "tray-menu-turning-on-only");
  xdo({"key", "Escape"});
  ASSERT_TRUE(waitFor([&] { return !trayMenu(0ms); }, 10s)) << "the menu stays open";
  touch("go");
  // The app reads the unit's state once systemctl is done.
  ASSERT_TRUE(waitFor(
      [&] {
        std::string log = systemctlLog();
        auto at = log.find(enable);
        return at != std::string::npos && log.find("show kestrun-agent.service", at) != std::string::npos;
      },
      30s))
      << systemctlLog();

  // The tray menu: seven rows (status line, Pair, Paired Phones, Open at
  // Login, Turn Off now that the unit is enabled, About, Quit).
  click(t.x + t.w / 2, t.y + t.h / 2, 3);
  menu = trayMenu(10s);
  ASSERT_TRUE(menu) << "no menu";
  screen = settled("tray-menu", *menu);
  save(crop(screen, *menu), "tray-menu-only");
  EXPECT_EQ(bands(screen, *menu).size(), 7u);

  // Up twice from the top wraps to "About Kestrun Agent".
  xdo({"key", "Up"});
  xdo({"key", "Up"});
  xdo({"key", "Return"});
  auto about = window("About Kestrun Agent");
  ASSERT_TRUE(about);
  screen = settled("about", *about);
  Rect a = geometry(*about);
  save(crop(screen, a), "about-window");
  // Title, app version and the agent's version line.
  EXPECT_EQ(bands(screen, a).size(), 3u);
}

// Online, the unit enabled: nothing shows at launch; opening the app again
// shows the status window; clicking its "Pair a Phone…" brings the QR code,
// which decodes to an invite that a phone redeems.
TEST_F(Desktop, OnlineReopenAndPairAPhone) {
  integration::AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  unitState("enabled");
  std::string socket = control::Address(lab.dir().path());
  launch(socket);
  Rect t;
  ASSERT_TRUE(waitFor(
      [&] {
        t = tray();
        return countColour(shot("tray-online"), t, green) > 20;
      },
      20s))
      << "the online icon is green";
  EXPECT_FALSE(window("Kestrun Agent", 1s)) << "no window at launch when the service is on";

  Process& again = launch(socket);
  ASSERT_TRUE(again.Wait(20s)) << "the second start hands over and ends";
  auto status = window("Kestrun Agent");
  ASSERT_TRUE(status) << "reopening shows the status window";
  QImage screen = settled("status-online", *status);
  Rect s = geometry(*status);
  save(crop(screen, s), "status-online-window");
  EXPECT_EQ(s.w, 380);

  // Rows: the status line, "Pair a Phone…" (enabled now), "Paired Phones",
  // "Open at Login". The check box writes the autostart entry.
  auto rows = bands(screen, {s.x + 20, s.y, 200, s.h});
  ASSERT_GE(rows.size(), 4u);
  click(s.x + 40, (rows[3].first + rows[3].second) / 2);
  fs::path entry = dir_ / "cfg/autostart/kestrun-app.desktop";
  ASSERT_TRUE(waitFor([&] { return fs::exists(entry); }, 10s)) << "no autostart entry";
  std::ifstream entryFile(entry);
  std::string entryText{std::istreambuf_iterator<char>(entryFile), {}};
  EXPECT_NE(entryText.find("\nExec=\"" + std::string(KESTRUN_APP_BINARY) + "\"\n"), std::string::npos) << entryText;

  // Then "Pair a Phone…".
  click(s.x + 40, (rows[1].first + rows[1].second) / 2);
  auto pairWin = window("Pair a Phone");
  ASSERT_TRUE(pairWin);

  std::string invite;
  ASSERT_TRUE(waitFor(
      [&] {
        QImage sc = shot("pair");
        std::string file = save(crop(sc, geometry(*pairWin)), "pair-window");
        Ran z = run(which("zbarimg"), {"--raw", "-q", file});
        invite = std::string(base::TrimSpace(z.out));
        return z.status == 0 && !invite.empty();
      },
      20s))
      << "no QR code in the pairing window";
  auto parsed = pairing::ParseURI(invite);
  ASSERT_TRUE(parsed) << invite << ": " << parsed.error().Message();
  client::Client phone = lab.NewClient("unused", /*paired=*/false);
  auto paired = phone.PairBlocking(lab.ctx, *parsed, "Galaxy");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  auto stored = pairing::Store(lab.dir().file("devices.json")).Devices();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Name, "Galaxy");

  // The QR image fills 300 × 300 with hard module edges: only black and white.
  QImage pairShot = crop(shot("pair-final"), geometry(*pairWin));
  Rect all{0, 0, pairShot.width(), pairShot.height()};
  int black = countColour(pairShot, all, 0xff000000, 0), white = countColour(pairShot, all, 0xffffffff, 0);
  EXPECT_GT(black, 300 * 300 / 4);
  EXPECT_GE(black + white, 300 * 300) << "modules scaled without smoothing";
}

constexpr QRgb blue = 0xff2f6fd0;

// A live session: the tray icon turns to its connected state and back, a
// desktop notification names the phone on the session bus (a bus daemon of
// the test's own, watched by dbus-monitor), the status window lists the
// session with its End button, whose confirmation names the phone, and
// Continue ends the session at the agent while the app goes on.
TEST_F(Desktop, ConnectedSessionShowsNotifiesAndEnds) {
  for (const char* tool : {"dbus-daemon", "dbus-monitor"})
    if (which(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  Process bus(which("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  ASSERT_TRUE(bus.WaitOut("\n", 20s)) << bus.Err();
  bus_ = std::string(base::TrimSpace(bus.Out()));
  Process monitor(which("dbus-monitor"), {"--address", bus_, "interface='org.freedesktop.Notifications'"});
  ASSERT_TRUE(monitor.WaitOut("member=NameLost", 20s)) << monitor.Err();

  integration::AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto pixel = lab.NewClient("Pixel");
  ASSERT_EQ(lab.failure(), "");
  const std::string fp = identity::Fingerprint(pixel.Identity->PublicKey());
  unitState("enabled");
  const std::string socket = control::Address(lab.dir().path());
  launch(socket);
  ASSERT_TRUE(waitFor([&] { return countColour(shot("tray-online"), tray(), green) > 20; }, 20s));

  auto v = lab.Open(pixel);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(integration::WriteAll((*v)->fd(), "eping"));
  char back[4];
  ASSERT_TRUE(integration::ReadFull((*v)->fd(), back, 4));
  ASSERT_TRUE(waitFor(
      [&] {
        QImage sc = shot("tray-connected");
        return countColour(sc, tray(), blue) > 20 && countColour(sc, tray(), green) == 0;
      },
      20s))
      << "no connected icon";
  EXPECT_TRUE(monitor.WaitOut("string \"Pixel connected\"", 10s)) << monitor.Out();
  EXPECT_NE(monitor.Out().find("string \"Pixel (" + fp + ") is connected to this computer.\""), std::string::npos)
      << monitor.Out();
  EXPECT_NE(monitor.Out().find("string \"Kestrun Agent\""), std::string::npos) << monitor.Out();

  // A phone that pairs meanwhile is told about too.
  auto galaxy = lab.NewClient("Galaxy");
  EXPECT_TRUE(monitor.WaitOut("string \"Phone paired\"", 20s)) << monitor.Out();
  EXPECT_NE(monitor.Out().find("string \"Galaxy (" + identity::Fingerprint(galaxy.Identity->PublicKey()) +
                               ") can now connect to this computer.\""),
            std::string::npos);

  Process& again = launch(socket);
  ASSERT_TRUE(again.Wait(20s));
  auto status = window("Kestrun Agent");
  ASSERT_TRUE(status);
  QImage screen = settled("status-connected", *status);
  Rect s = geometry(*status);
  save(crop(screen, s), "status-connected-window");
  // Rows: the status line, "Connected: Pixel (since …)", its End button,
  // "Pair a Phone…", "Paired Phones", "Open at Login".
  auto rows = bands(screen, {s.x + 20, s.y, 200, s.h});
  ASSERT_GE(rows.size(), 6u);
  click(s.x + 40, (rows[2].first + rows[2].second) / 2);
  auto sure = window("End Pixel's session\\?", 10s);  // a pattern
  ASSERT_TRUE(sure) << "the End button asks first, naming the phone";
  save(crop(shot("end-confirm"), geometry(*sure)), "end-confirm-box");
  keys(*sure, {"Return"});
  EXPECT_TRUE(lab.agent().WaitErr(": ended from this computer", 10s)) << lab.agent().Err();
  std::string rest;
  EXPECT_TRUE(integration::ReadToEnd((*v)->fd(), rest)) << "the session stayed open";
  EXPECT_TRUE(waitFor([&] { return countColour(shot("tray-after"), tray(), green) > 20; }, 20s))
      << "the icon stays connected";
  EXPECT_FALSE(apps_.front()->Wait(100ms)) << "the app ended";
}

// The service blocked by an administrator and the target not answering:
// the status window leads with the approval hint and its button, and offers
// screen sharing.
TEST_F(Desktop, RequiresApprovalAndScreenSharingOff) {
  integration::AgentLab lab({.noTarget = true});
  ASSERT_EQ(lab.failure(), "");
  unitState("masked");
  launch(control::Address(lab.dir().path()));
  auto status = window("Kestrun Agent");
  ASSERT_TRUE(status);
  ASSERT_TRUE(waitFor([&] { return countColour(shot("status-approval"), tray(), green) > 20; }, 20s))
      << "no online status";
  QImage screen = settled("status-approval", *status);
  Rect s = geometry(*status);
  save(crop(screen, s), "status-approval-window");

  // Rows: the status line, the approval hint, then its button "Open Login
  // Items…", which explains the blocked service.
  auto rows = bands(screen, {s.x + 20, s.y, 200, s.h});
  ASSERT_GE(rows.size(), 6u);
  click(s.x + 40, (rows[2].first + rows[2].second) / 2);
  auto blocked = window("The service is blocked", 10s);
  ASSERT_TRUE(blocked);
  keys(*blocked, {"Return"});
  ASSERT_TRUE(waitFor([&] { return !window("The service is blocked", 100ms); }, 10s));
  // Then Pair a Phone…, Paired Phones, and "Turn On Screen Sharing…", which
  // runs the agent's enable-vnc: here on the test's display, without a
  // systemd user manager (the fake systemctl has none). The window gives
  // the password it made and what to run instead.
  const fs::path passwd = dir_ / "cfg/kestrun-agent/vnc.passwd";
  click(s.x + 40, (rows[5].first + rows[5].second) / 2);
  auto sharing = window("Screen Sharing", 60s);
  ASSERT_TRUE(sharing) << "no password window; the app said:\n" << apps_.back()->Err();
  EXPECT_TRUE(fs::exists(passwd));
  EXPECT_EQ(fs::status(passwd).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(systemctlLog().find("--user show-environment"), std::string::npos) << systemctlLog();
  screen = settled("screen-sharing", *sharing);
  Rect w = geometry(*sharing);
  save(crop(screen, w), "screen-sharing-window");
  // The prompt, the password with its Copy button, the note's lines, Close.
  EXPECT_GE(bands(screen, w).size(), 4u);
  keys(*sharing, {"Escape"});
  EXPECT_TRUE(waitFor([&] { return !window("Screen Sharing", 100ms); }, 10s)) << "Escape closes it";

  // The tray menu keeps to a menu's width with the row's second line (the
  // sign-in line it replaced made it about 800 px wide).
  Rect t = tray();
  click(t.x + t.w / 2, t.y + t.h / 2, 3);
  std::optional<Rect> menu = trayMenu(10s);
  ASSERT_TRUE(menu);
  save(crop(settled("tray-menu-sharing-off", *menu), *menu), "tray-menu-sharing-off-only");
  EXPECT_LT(menu->w, 640) << "the menu is " << menu->w << " px wide";
  xdo({"key", "Escape"});
}

// The owner of a file, or -1 when there is none.
long ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// Without a runtime directory the hand-over socket sits in the shared
// temporary directory, and a second start still hands over there; a socket
// left by an app that died is replaced by the next start.
TEST_F(Desktop, HandOverInASharedTemporaryDirectory) {
  const std::string addr = shareTemporaryDirectory();
  unitState("enabled");  // no window at launch
  const std::string none = (dir_ / "none.sock").string();
  Process& first = launch(none);
  ASSERT_TRUE(waitFor([&] { return fs::is_socket(addr) && ownerOf(addr) == ::geteuid(); }, 20s)) << first.Err();
  EXPECT_FALSE(window("Kestrun Agent", 1s)) << "no window at launch when the service is on";

  Process& again = launch(none);
  ASSERT_EQ(again.Wait(20s), 0) << "the second start hands over and ends\n" << again.Err();
  ASSERT_TRUE(window("Kestrun Agent")) << "reopening shows the status window";

  // Killed, the app leaves its socket behind; the next start takes its place.
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(10s));
  ASSERT_TRUE(waitFor([&] { return !window("Kestrun Agent", 100ms); }, 10s));
  ASSERT_TRUE(fs::is_socket(addr));
  Process& third = launch(none);
  std::string answer;
  ASSERT_TRUE(waitFor(
      [&] {
        answer = run(KESTRUN_SOCKET_PEER, {"send", addr}).out;
        return answer == "got [ok\n]\n";
      },
      20s))
      << answer << third.Err();
  EXPECT_FALSE(third.Wait(0s)) << "the third start runs on";
  EXPECT_TRUE(window("Kestrun Agent"));
}

// Another user listening at the hand-over address in the shared temporary
// directory gets no "reopen": the app starts and says why it has no
// hand-over; the file is left as it was. The app's own listener refuses
// another user's request even when its socket's mode would let them in.
TEST_F(Desktop, AnotherUsersSocketGetsNoReopen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other end runs as another user (nobody) through setpriv";
  std::string setpriv;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (::access(p, X_OK) == 0) setpriv = p;
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to run a program as another user";
  const std::vector<std::string> nobody{"--reuid=65534", "--regid=65534", "--clear-groups", KESTRUN_SOCKET_PEER};
  auto asNobody = [&](const std::string& mode, const std::string& path) {
    std::vector<std::string> args = nobody;
    args.insert(args.end(), {mode, path});
    return args;
  };

  const std::string addr = shareTemporaryDirectory();
  const std::string none = (dir_ / "none.sock").string();
  unitState("disabled");  // the status window at launch shows the app started
  struct Case {
    const char* name;
    bool givenToUs;  // the file chowned to the app's user, the listener still nobody
    std::string why, squatterSaw;
  } cases[] = {
      {"their file", false, "the file belongs to another user (uid 65534)", "listening\n"},
      {"our file, their listener", true, "the process listening there runs as another user (uid 65534)",
       "listening\nconnection\ngot []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process squatter(setpriv, asNobody("listen", addr));
    ASSERT_TRUE(squatter.WaitOut("listening\n", 10s)) << squatter.Err();
    if (c.givenToUs) {
      ASSERT_EQ(::chown(addr.c_str(), 0, 0), 0);
    }
    Process& app = launch(none);
    ASSERT_TRUE(window("Kestrun Agent")) << "the app starts\n" << app.Err();
    EXPECT_TRUE(app.ErrLine("kestrun-app: not handing over at " + addr + ": " + c.why + "; starting without", 10s))
        << app.Err();
    if (c.givenToUs) {
      EXPECT_TRUE(squatter.WaitOut("got [", 10s)) << "the app's check closes without sending";
    }
    EXPECT_EQ(squatter.Out(), c.squatterSaw);
    EXPECT_EQ(ownerOf(addr), c.givenToUs ? 0 : 65534) << "the file is left alone";
    apps_.clear();
    ASSERT_TRUE(waitFor([&] { return !window("Kestrun Agent", 100ms); }, 10s));
    ASSERT_EQ(::unlink(addr.c_str()), 0);
  }

  // The app's own listener, its socket opened to everyone.
  unitState("enabled");
  Process& app = launch(none);
  ASSERT_TRUE(waitFor([&] { return fs::is_socket(addr) && ownerOf(addr) == 0; }, 20s)) << app.Err();
  ASSERT_EQ(::chmod(addr.c_str(), 0777), 0);
  Ran theirs = run(setpriv, asNobody("send", addr));
  EXPECT_EQ(theirs.out, "got []\n");
  EXPECT_TRUE(app.ErrLine("kestrun-app: refused a reopen request from another user (uid 65534)", 10s)) << app.Err();
  EXPECT_FALSE(window("Kestrun Agent", 1s)) << "their request shows nothing";
  EXPECT_EQ(run(KESTRUN_SOCKET_PEER, {"send", addr}).out, "got [ok\n]\n");
  EXPECT_TRUE(window("Kestrun Agent")) << "ours does";
}

}  // namespace
}  // namespace kestrun::app
