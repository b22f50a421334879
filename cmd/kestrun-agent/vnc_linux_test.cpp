/*
 * Checks the VNC side of the agent at two levels. The password functions are called directly,
 * while vnc-server, enable-vnc and disable-vnc are run as child processes of the built agent
 * binary and judged by exit code, output and the files they leave. Each test works in a temporary
 * directory, and small helpers supply a private X display and a private systemd user manager.
 * Tests that need programs the machine lacks are skipped, so a pass can mean that less was
 * checked.
 */
#include "vnc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "process.hpp"
#include "programs.hpp"

namespace kestrun::agentcmd {
namespace {

using namespace std::chrono_literals;
using integration::Process;
using integration::TempDir;

// Looks in four fixed directories and not in PATH, so the result is the same whatever PATH a test
// gives its child process. An empty string means that none of them holds an executable of this
// name.
std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A file that cannot be opened reads as an empty string, so callers see a missing file as wrong
// content and not as an error of its own.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message of the one log line in `err` (the date and time taken off).
std::string OnlyMessage(const std::string& err) {
  // The prefix takes 20 characters and the newline one, hence 21. The first newline must also be
  // the last character. For 25 characters of input, substr(20, 4) leaves the four of the message.
  // Other input comes back behind "not one line: ", so the failed comparison prints it whole.
  if (err.size() < 21 || err.find('\n') != err.size() - 1) return "not one line: " + err;
  return err.substr(20, err.size() - 21);
}

// An Xvfb display of its own; display() is empty when Xvfb is missing.
class Display {
 public:
  Display() {
    const std::string xvfb = Program("Xvfb");
    if (xvfb.empty()) return;
    // With -displayfd 1 the server picks a free display number itself and writes it to standard
    // output, so parallel runs do not fight over a fixed number.
    xvfb_ = std::make_unique<Process>(xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "320x240x24",
                                                                     "-nolisten", "tcp"});
    // The newline shows that the number is complete: "7\n" becomes ":7". If none comes within 20
    // seconds, display_ stays empty and callers treat it like a missing Xvfb.
    if (xvfb_->WaitOut("\n", 20s)) display_ = ":" + std::string(base::TrimSpace(xvfb_->Out()));
  }
  ~Display() {
    if (xvfb_) {
      xvfb_->Signal(SIGTERM);
      xvfb_->Wait(10s);
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> xvfb_;
  std::string display_;
};

TEST(VncPassword, TheFileHoldsTheFirstEightCharactersAndIsMadeOnce) {
  // One password of exactly eight characters, one shorter and one longer. The last must come back
  // as "01234567", while "ab" comes back unchanged although its file is eight bytes long as well.
  for (const std::string pw : {"abcdefgh", "ab", "0123456789"}) {
    const std::string file = vncPasswordFile(pw);
    EXPECT_EQ(file.size(), 8u);
    auto back = vncPasswordOf(file);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, pw.substr(0, 8));
  }
  // Five bytes are not a whole password file, so this must be an error and not a shorter password.
  EXPECT_FALSE(vncPasswordOf("short"));

  TempDir dir;
  // Neither level of this path is created here, so the call has to make the directories itself.
  const std::string config = dir.file("cfg/kestrun-agent");
  bool made = false;
  auto first = loadOrMakeVNCPassword(config, made);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(made);
  EXPECT_EQ(first->size(), vncPasswordLength);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : *first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *first;
  struct stat st {};
  ASSERT_EQ(::stat((config + "/vnc.passwd").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // `made` is still true from the first call, so the check below passes only if this call sets it
  // to false.
  auto second = loadOrMakeVNCPassword(config, made);
  ASSERT_TRUE(second);
  EXPECT_FALSE(made);
  EXPECT_EQ(*second, *first);
  // Another run makes another password.
  TempDir other;
  auto third = loadOrMakeVNCPassword(other.path(), made);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
}

// What keeps vnc-server and enable-vnc from starting: one line saying
// what to do, exit 1, and no password file made.
TEST(VncCommands, SayWhatIsMissing) {
  Display x;
  TempDir dir;
  struct Case {
    const char* what;
    // An env entry is NAME=value, or a bare NAME for a variable the child must not have, as the
    // "DISPLAY is not set" messages show. args go behind the command and its -config.
    std::vector<std::string> env, args;
    std::string message;
    // Cases about the display keep the default and are left out where x11vnc is not installed. The
    // last two set it to false and run everywhere.
    bool needsX11vnc = true;
  } cases[] = {
      {"no display", {"DISPLAY", "WAYLAND_DISPLAY"}, {}, 
       "no X display to share (DISPLAY is not set): run this in the desktop session, or name the display with "
       "-display :N"},
      {"Wayland without X", {"DISPLAY", "WAYLAND_DISPLAY=wayland-0"}, {},
       "this is a Wayland session without X access (DISPLAY is not set): log in with an X11 session (\"on Xorg\" "
       "at the login screen), or name an X display with -display :N"},
      {"no such display", {}, {"-display", ":9371"},
       "X display :9371 does not answer: run this in the desktop session, or name a running display with "
       "-display :N"},
      {"a remote display", {}, {"-display", "otherhost:0"},
       "-display \"otherhost:0\": not a local X display (give :N, as in :0)"},
      {"no x11vnc", {"PATH=" + dir.path()}, {"-display", x.display().empty() ? ":0" : x.display()},
       "x11vnc is not installed: install it with `sudo apt install x11vnc`", false},
      {"no port", {}, {"-port", "0"}, "-port 0: not a port (1 to 65535)", false},
  };
  const bool haveX11vnc = !Program("x11vnc").empty();
  // Both commands must fail with the same words, which makes twelve runs with x11vnc installed and
  // four without.
  for (const char* command : {"vnc-server", "enable-vnc"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.what);
      if (c.needsX11vnc && !haveX11vnc) continue;
      std::vector<std::string> args{command, "-config", dir.file("cfg")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Process p(integration::AgentBinary(), args, c.env);
      EXPECT_EQ(p.Wait(30s), 1);
      EXPECT_EQ(OnlyMessage(p.Err()), c.message);
      EXPECT_EQ(p.Out(), "");
      // All runs share this directory, so a password file made by one run also fails the runs
      // after it.
      EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/vnc.passwd")));
    }
  }
}

// Where no systemd user manager answers (a container, a session without
// one), enable-vnc says so, gives the password it made and the command to
// run instead; disable-vnc says so too.
TEST(VncCommands, WithoutAUserSystemdEnableVncGivesTheCommandToRun) {
  if (Program("x11vnc").empty()) GTEST_SKIP() << "x11vnc is not installed (scripts/bootstrap.sh installs it)";
  Display x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TempDir dir;
  const std::string config = dir.file("cfg");
  // The runtime directory is never created and the bus address is removed, so systemctl --user has
  // no manager to reach, even on a desktop that runs one. HOME and the missing XDG_CONFIG_HOME
  // keep any unit file inside the temporary directory.
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.file("no-runtime"), "DBUS_SESSION_BUS_ADDRESS",
                                     "HOME=" + dir.path(), "XDG_CONFIG_HOME"};
  Process p(integration::AgentBinary(), {"enable-vnc", "-config", config, "-display", x.display()}, env);
  EXPECT_EQ(p.Wait(30s), 1);
  const std::string prefix = "the VNC password for this computer is: ";
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It has to
  // be an ASSERT: on output shorter than the prefix, the substr below would throw.
  ASSERT_EQ(p.Out().rfind(prefix, 0), 0u) << p.Out();
  const std::string pw = p.Out().substr(prefix.size(), 8);
  // Comparing the whole output proves that the password has exactly eight characters and that
  // nothing follows its line.
  EXPECT_EQ(p.Out(), prefix + pw + "\n");
  auto stored = vncPasswordOf(Read(config + "/vnc.passwd"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, pw);
  const std::string msg = OnlyMessage(p.Err());
  EXPECT_EQ(msg.rfind("no systemd user manager here (systemctl --user: ", 0), 0u) << msg;
  // The match starts at the closing parenthesis because the text inside it varies from system to
  // system. No -port was given, so 5900 here is the command's default.
  EXPECT_NE(msg.find("): run the VNC server in the desktop session yourself with: " + integration::AgentBinary() +
                     " vnc-server -config " + config + " -display " + x.display() + " -port 5900"),
            std::string::npos)
      << msg;
  EXPECT_FALSE(std::filesystem::exists(dir.file(".config/systemd/user/kestrun-vnc.service")));

  Process off(integration::AgentBinary(), {"disable-vnc", "-config", config}, env);
  EXPECT_EQ(off.Wait(30s), 1);
  EXPECT_NE(OnlyMessage(off.Err()).find("): stop the vnc-server you started instead"), std::string::npos)
      << off.Err();
  EXPECT_TRUE(std::filesystem::exists(config + "/vnc.passwd")) << "the password stays";
}

}  // namespace
}  // namespace kestrun::agentcmd

namespace kestrun::agentcmd {
namespace {

// A systemd user manager of the test's own, on a session bus of its own;
// why() says why not where one cannot run (no systemd as the system's
// manager, as in most containers).
class UserManager {
 public:
  // Starts the bus first, then the manager that connects to it, and returns only when the manager
  // answers or why_ is set. An empty why() therefore means that env() leads to a working manager.
  explicit UserManager(const TempDir& dir) : runtime_(dir.file("runtime")) {
    const std::string dbus = Program("dbus-daemon"), systemd = "/lib/systemd/systemd", systemctl = Program("systemctl");
    if (dbus.empty() || systemctl.empty() || ::access(systemd.c_str(), X_OK) != 0) {
      why_ = "dbus-daemon and systemd are needed (scripts/bootstrap.sh installs them)";
      return;
    }
    std::filesystem::create_directories(runtime_);
    // create_directories leaves the mode to the umask. The XDG rules want a runtime directory that
    // only its owner can enter.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    env_ = {"XDG_RUNTIME_DIR=" + runtime_, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus",
            "HOME=" + dir.path(), "XDG_CONFIG_HOME"};
    bus_ = std::make_unique<Process>(dbus, std::vector<std::string>{"--session", "--nofork", "--print-address",
                                                                    "--address=unix:path=" + runtime_ + "/bus"});
    // The daemon prints its address once it listens, so the first newline is the sign that the
    // manager can be started.
    if (!bus_->WaitOut("\n", 10s)) {
      why_ = "dbus-daemon did not start: " + bus_->Err();
      return;
    }
    manager_ = std::make_unique<Process>(systemd, std::vector<std::string>{"--user"}, env_);
    // The limit is checked between probes, so a probe that hangs can add its own 10 seconds to
    // these 15. A manager that exits ends the loop early.
    const auto end = Process::Clock::now() + 15s;
    for (;;) {
      Process probe(systemctl, {"--user", "show-environment"}, env_);
      if (probe.Wait(10s) == 0) return;
      // Waiting on the manager's end is the pause between probes.
      if (manager_->Wait(100ms) || Process::Clock::now() >= end) {
        why_ = "systemd --user does not run here (it needs systemd as the system's manager): " +
               std::string(base::TrimSpace(manager_->Err() + probe.Err()));
        return;
      }
    }
  }
  ~UserManager() {
    // The manager goes before the bus it is connected to. Either pointer is null when the
    // constructor gave up before starting that process.
    for (auto* p : {manager_.get(), bus_.get()}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait(15s);
    }
  }
  const std::string& why() const { return why_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string runtime_, why_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> bus_, manager_;
};

// enable-vnc installs and starts kestrun-vnc.service, keeps the password
// when run again, and disable-vnc stops and removes the unit and keeps the
// password file.
TEST(VncCommands, EnableAndDisableThroughTheUserManager) {
  if (Program("x11vnc").empty()) GTEST_SKIP() << "x11vnc is not installed (scripts/bootstrap.sh installs it)";
  Display x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TempDir dir;
  // Declared after the display and the directory, so it is destroyed first: the manager ends while
  // the files and the display its service uses still exist.
  UserManager user(dir);
  if (!user.why().empty()) GTEST_SKIP() << user.why();
  const std::string config = dir.file("cfg"), unit = dir.file(".config/systemd/user/kestrun-vnc.service");
  // Differs from the default 5900, so a VNC server already on that port does not get in the way.
  const std::string port = "5917";
  const std::vector<std::string> enable{"enable-vnc", "-config", config, "-display", x.display(), "-port", port};
  const std::string prefix = "the VNC password for this computer is: ";

  Process first(integration::AgentBinary(), enable, user.env());
  ASSERT_EQ(first.Wait(60s), 0) << first.Err();
  ASSERT_EQ(first.Out().rfind(prefix, 0), 0u) << first.Out();
  const std::string pw = first.Out().substr(prefix.size(), 8);
  EXPECT_EQ(first.Out(), prefix + pw + "\nthe VNC server is running on 127.0.0.1:" + port + " (kestrun-vnc.service)\n");
  EXPECT_TRUE(std::filesystem::exists(unit));

  // The same command a second time must succeed, print the same password and report "already
  // running" instead of "running".
  Process again(integration::AgentBinary(), enable, user.env());
  ASSERT_EQ(again.Wait(60s), 0) << again.Err();
  EXPECT_EQ(again.Out(),
            prefix + pw + "\nthe VNC server is already running on 127.0.0.1:" + port + " (kestrun-vnc.service)\n");

  Process off(integration::AgentBinary(), {"disable-vnc", "-config", config}, user.env());
  ASSERT_EQ(off.Wait(60s), 0) << off.Err();
  EXPECT_EQ(off.Out(), "the VNC server is stopped and kestrun-vnc.service removed; the password stays in " + config +
                           "/vnc.passwd\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Reads the file again after disable-vnc, since the message alone would not prove that the
  // password survived.
  auto kept = vncPasswordOf(Read(config + "/vnc.passwd"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, pw);
}

}  // namespace
}  // namespace kestrun::agentcmd
