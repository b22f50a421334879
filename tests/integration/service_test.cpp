// `kestrun-agent service` through the built program, on its real system
// paths: each test runs it as root in a private mount and network namespace
// (service_root.sh) whose /var/lib, /var/log, /run and /etc/group are the
// test's, so the real system is never touched. Where that is not permitted
// the tests skip, saying why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "programs.hpp"

namespace kestrun::integration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char rootScript[] = KESTRUN_SOURCE_TREE "/tests/integration/service_root.sh";
constexpr char lostError[] = "another agent is already running with this configuration";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::optional<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

unsigned ModeOf(const std::string& path) {
  auto st = Stat(path);
  return st ? (st->st_mode & 07777) : 0xffff;
}

// The message of a log line: the date and time taken off.
std::string Message(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

std::string LastLine(const std::string& text) {
  auto lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

std::string FindOnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// The kestrun group of the namespaces that have one; nobody (65534) is its
// member.
constexpr unsigned kestrunGID = 4242;
constexpr char noGroupLine[] = "group \"kestrun\" does not exist: only root can use the control socket";

// The system's group file without any kestrun group, and with the test's
// when `withGroup`.
std::string GroupFile(bool withGroup) {
  std::string out;
  for (const auto& line : Lines(ReadFile("/etc/group")))
    if (!line.empty() && line.rfind("kestrun:", 0) != 0) out += line + "\n";
  if (withGroup) out += "kestrun:x:" + std::to_string(kestrunGID) + ":nobody\n";
  return out;
}

// A private machine for one test: the test's var-lib/, var-log/ and run/ are
// /var/lib, /var/log and /run there, and its group file (with or without a
// kestrun group) is /etc/group. Programs started with Start run inside it.
class ServiceRoot {
 public:
  explicit ServiceRoot(bool withGroup = true) {
    if (::geteuid() != 0) {
      skip_ = "needs root, to mount over /var/lib, /var/log and /run in a private namespace";
      return;
    }
    for (const char* tool : {"unshare", "nsenter", "chroot", "ip", "sh"}) {
      if (FindOnPath(tool).empty()) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    nsenter_ = FindOnPath("nsenter");
    fs::create_directories(lib());
    fs::create_directories(logs());
    fs::create_directories(run());
    fs::create_directories(dir_.file("root"));
    WriteFile(dir_.file("group"), GroupFile(withGroup));
    ::chmod(dir_.file("group").c_str(), 0644);
    holder_ = std::make_unique<Process>(
        FindOnPath("unshare"), std::vector<std::string>{"--mount", "--net", "--propagation", "private", FindOnPath("sh"),
                                                         rootScript, dir_.file("root"), dir_.path(), "300"});
    if (!holder_->started() || !holder_->WaitOut("ready", 20s)) {
      skip_ = "a private mount and network namespace is not permitted here: " + holder_->Err();
      holder_.reset();
      return;
    }
    // Programs enter the holder's root: it must be the test's, never the
    // real system's.
    std::error_code ec;
    auto root = fs::read_symlink("/proc/" + std::to_string(holder_->pid()) + "/root", ec);
    if (ec || fs::weakly_canonical(root, ec) != fs::weakly_canonical(dir_.file("root"), ec)) {
      ADD_FAILURE() << "the namespace's root is " << root << ", not the test's";
      holder_->Signal(SIGKILL);
      holder_->Wait(10s);
      holder_.reset();
      skip_ = "no private root";
    }
  }
  ~ServiceRoot() {
    if (holder_) {
      holder_->Signal(SIGKILL);
      holder_->Wait(10s);
    }
  }

  // Empty when the namespace is there; else why not.
  const std::string& skipReason() const { return skip_; }
  // Where the test sees `path` of the namespace's root, mounts made in
  // there included.
  std::string Inside(const std::string& path) const { return "/proc/" + std::to_string(holder_->pid()) + "/root" + path; }

  // Where the test sees the namespace's /var/lib, /var/log and /run.
  std::string lib() const { return dir_.file("var-lib"); }
  std::string logs() const { return dir_.file("var-log"); }
  std::string run() const { return dir_.file("run"); }
  std::string configDir() const { return lib() + "/kestrun-agent"; }
  std::string logDir() const { return logs() + "/kestrun-agent"; }
  std::string log() const { return logDir() + "/agent.log"; }
  std::string socketDir() const { return run() + "/kestrun-agent"; }
  std::string socket() const { return socketDir() + "/agent.sock"; }

  std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"--target", std::to_string(holder_->pid()), "--mount", "--net", "--root", "--wd=/",
                                  program};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(nsenter_, argv, env);
  }
  std::unique_ptr<Process> Service(const std::vector<std::string>& args) {
    std::vector<std::string> a{"service"};
    a.insert(a.end(), args.begin(), args.end());
    return Start(AgentBinary(), a);
  }
  Ran Command(const std::vector<std::string>& args) {
    auto p = Start(AgentBinary(), args);
    auto status = p->Wait(30s);
    return {status, p->Out(), p->Err()};
  }

  // kestrun-relay inside the namespace; returns its address or "" (and
  // fails the test).
  std::string StartRelay(const std::string& listen = "127.0.0.1:0") {
    relays_.push_back(Start(RelayBinary(), {"-listen", listen, "-token", "service-test"}));
    auto& r = *relays_.back();
    auto line = r.ErrLine("listening on ", 20s);
    if (!line) {
      ADD_FAILURE() << "relay did not start: " << r.Err();
      return "";
    }
    return line->substr(line->find("listening on ") + 13);
  }

  // Waits until agent.log has a line containing `text`.
  bool WaitLog(const std::string& text, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (ReadFile(log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitSocket(Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      auto st = Stat(socket());
      if (st && S_ISSOCK(st->st_mode)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string skip_;
  std::string nsenter_;
  std::unique_ptr<Process> holder_;
  std::vector<std::unique_ptr<Process>> relays_;
};

#define SERVICE_ROOT_WITH(name, ...)                         \
  ServiceRoot name(__VA_ARGS__);                             \
  if (!name.skipReason().empty()) GTEST_SKIP() << name.skipReason()
#define SERVICE_ROOT(name) SERVICE_ROOT_WITH(name, true)

// Starts the service, waits for "service started", stops it with SIGTERM
// and checks the clean stop; returns the exit status.
std::optional<int> StartAndStop(ServiceRoot& root, const std::vector<std::string>& args) {
  auto svc = root.Service(args);
  EXPECT_TRUE(root.WaitLog("service started (kestrun-agent ", 30s)) << ReadFile(root.log()) << svc->Err();
  svc->Signal(SIGTERM);
  return svc->Wait(30s);
}

TEST(Service, LogIsRotatedOnceAtStartOnlyWhenOverOneMiB) {
  struct Case {
    const char* name;
    std::size_t size;  // of the agent.log left by an earlier run; 0: no log directory at all
    bool rotated;
  };
  const Case cases[] = {
      {"no earlier log", 0, false},
      {"exactly 1048576 bytes", 1048576, false},
      {"1048577 bytes", 1048577, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SERVICE_ROOT(root);
    const std::string earlier = std::string(c.size ? c.size - 1 : 0, 'x') + (c.size ? "\n" : "");
    if (c.size) {
      fs::create_directories(root.logDir());
      ::chmod(root.logDir().c_str(), 0711);  // an existing directory keeps its mode
      WriteFile(root.log(), earlier);
      ::chmod(root.log().c_str(), 0640);
      WriteFile(root.log() + ".old", "older generation\n");
    }

    EXPECT_EQ(StartAndStop(root, {"-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:5901"}), 0);

    const std::string log = ReadFile(root.log());
    const std::string old = ReadFile(root.log() + ".old");
    EXPECT_EQ(ModeOf(root.logDir()), c.size ? 0711u : 0755u);
    if (c.rotated) {
      EXPECT_TRUE(old == earlier) << "the oversized log replaces the older generation; .old has " << old.size()
                                  << " bytes";
      EXPECT_EQ(log.rfind("20", 0), 0u) << "a new log starts with the new run's lines";
      EXPECT_EQ(ModeOf(root.log()), 0600u);
    } else {
      EXPECT_TRUE(log.compare(0, earlier.size(), earlier) == 0) << "appended to; the log has " << log.size() << " bytes";
      EXPECT_GT(log.size(), earlier.size());
      EXPECT_EQ(ModeOf(root.log()), c.size ? 0640u : 0600u);
      if (c.size) EXPECT_EQ(old, "older generation\n");
      else EXPECT_FALSE(Stat(root.log() + ".old"));
    }
    EXPECT_EQ(Message(LastLine(log)), "service stopped");
  }
}

std::size_t CountMessages(const std::string& log, const std::string& message) {
  std::size_t n = 0;
  for (const auto& line : Lines(log))
    if (Message(line) == message) ++n;
  return n;
}

// The socket's group is the kestrun group where the system has one, else
// group 0 after one log line; the service runs either way.
TEST(Service, ServesTheSystemSocketAndASecondServiceFailsThere) {
  for (bool withGroup : {true, false}) {
    SCOPED_TRACE(withGroup ? "with a kestrun group" : "without a kestrun group");
    SERVICE_ROOT_WITH(root, withGroup);
    const std::string relay = root.StartRelay();
    ASSERT_FALSE(relay.empty());
    // Something answers on the preferred target: a follower would move there.
    ASSERT_FALSE(root.StartRelay("127.0.0.1:3389").empty());
    fs::create_directories(root.configDir());
    ::chmod(root.configDir().c_str(), 0755);
    const std::vector<std::string> args{"-relay", "ws://" + relay, "-target", "127.0.0.1:5901", "-name", "Service PC"};

    auto first = root.Service(args);
    ASSERT_TRUE(root.WaitSocket(30s)) << ReadFile(root.log()) << first->Err();
    EXPECT_TRUE(root.WaitLog("service started (kestrun-agent ", 5s));

    EXPECT_EQ(ModeOf(root.configDir()), 0700u);
    EXPECT_EQ(ModeOf(root.logDir()), 0755u);
    EXPECT_EQ(ModeOf(root.log()), 0600u);
    EXPECT_TRUE(Stat(root.configDir() + "/identity.pem"));
    const unsigned group = withGroup ? kestrunGID : 0;
    auto dirSt = Stat(root.socketDir());
    auto sockSt = Stat(root.socket());
    ASSERT_TRUE(dirSt && sockSt);
    EXPECT_EQ(dirSt->st_uid, 0u);
    EXPECT_EQ(dirSt->st_gid, group);
    EXPECT_EQ(dirSt->st_mode & 07777, 0750u);
    EXPECT_EQ(sockSt->st_uid, 0u);
    EXPECT_EQ(sockSt->st_gid, group);
    EXPECT_EQ(sockSt->st_mode & 07777, 0660u);

    // No -config: the commands find the system directory and its socket.
    Ran status = root.Command({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("127.0.0.1:5901"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("vnc"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Service PC"), std::string::npos) << status.out;
    // Against the service, pairing is `pair`'s.
    Ran devices = root.Command({"devices"});
    EXPECT_EQ(devices.out, "No phones paired. Pair one with: kestrun-agent pair\n") << devices.err;

    auto second = root.Service(args);
    EXPECT_EQ(second->Wait(30s), 1);
    EXPECT_EQ(second->Err(), "") << "its error goes to agent.log";
    EXPECT_EQ(CountMessages(ReadFile(root.log()), lostError), 1u) << ReadFile(root.log());

    // The first is still there.
    Ran again = root.Command({"status"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("vnc"), std::string::npos) << again.out;

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(30s), 0) << first->Err();
    const std::string log = ReadFile(root.log());
    EXPECT_EQ(Message(LastLine(log)), "service stopped") << log;
    EXPECT_EQ(log.find("now forwarding to"), std::string::npos) << "no follower with -target:\n" << log;
    EXPECT_FALSE(Stat(root.socket())) << "the socket goes with the service";
    // Once per start: two starts, two lines, or none.
    EXPECT_EQ(CountMessages(log, noGroupLine), withGroup ? 0u : 2u) << log;
  }
}

// The service makes only its own directory private. A member of the
// kestrun group (through the namespace's group file) finds the running
// agent without -config and may use it; a user outside the group reads who
// may, and gets no QR code.
TEST(Service, MembersOfTheKestrunGroupUseTheAgentOthersAreTold) {
  SERVICE_ROOT(root);
  const std::string setpriv = FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to run a command as another user";
  const std::string relay = root.StartRelay();
  ASSERT_FALSE(relay.empty());
  fs::create_directories(root.configDir());
  {
    pairing::Store store(root.configDir() + "/devices.json");
    pairing::Device d;
    d.Name = "Pixel";
    auto id = identity::Generate();
    ASSERT_TRUE(id);
    d.Key = (*id)->PublicKey();
    d.Paired = {std::chrono::system_clock::now(), 0};
    ASSERT_FALSE(store.Add(d));
  }
  auto svc = root.Service({"-relay", "ws://" + relay, "-target", "127.0.0.1:5901", "-name", "Service PC"});
  ASSERT_TRUE(root.WaitSocket(30s)) << ReadFile(root.log()) << svc->Err();
  EXPECT_EQ(ModeOf(root.configDir()), 0700u);

  // nobody's groups from the group file: kestrun among them.
  const std::vector<std::string> member{"--reuid", "65534", "--regid", "65534", "--init-groups"};
  const std::vector<std::string> outsider{"--reuid", "65534", "--regid", "65534", "--clear-groups"};
  const std::string refused = "only root and members of the kestrun group can pair or remove phones on this computer";
  struct Case {
    const char* what;
    const std::vector<std::string>& as;
    std::vector<std::string> args;
    std::string out;    // a text the output holds, on success
    std::string error;  // else the error message
  } cases[] = {
      {"outsider status", outsider, {"status"}, "", refused},
      {"outsider pair", outsider, {"pair"}, "", refused},
      {"outsider revoke", outsider, {"revoke", "Pixel"}, "", refused},
      {"member status", member, {"status"}, "name: Service PC\n", ""},
      {"member pair", member, {"pair"}, "kestrun-pair:1?", ""},
      {"member revoke", member, {"revoke", "Pixel"}, "Revoked Pixel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.as;
    args.push_back(AgentBinary());
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = root.Start(setpriv, args);
    const auto status = p->Wait(30s);
    if (c.error.empty()) {
      EXPECT_EQ(status, 0) << p->Err();
      EXPECT_NE(p->Out().find(c.out), std::string::npos) << p->Out();
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(ErrorMessage(p->Err()), c.error) << p->Err();
      EXPECT_EQ(p->Out(), "") << "no QR code";
    }
  }

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0);
}

// Under systemd with standard error on the journal, lines go there without
// the date and agent.log is not written; a JOURNAL_STREAM that names
// another file changes nothing.
TEST(Service, LogsToTheJournalWhenJournalStreamNamesStandardError) {
  struct Case {
    const char* what;
    const char* stream;  // a shell word for JOURNAL_STREAM's value
    bool journal;
  } cases[] = {
      {"standard error", "$(stat -L -c %d:%i /proc/self/fd/2)", true},
      {"another file", "$(stat -L -c %d:%i /proc/self/fd/0)", false},
      {"not set", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SERVICE_ROOT(root);
    const std::string script = std::string(*c.stream ? "JOURNAL_STREAM=" : "unset JOURNAL_STREAM; ") + c.stream +
                               (*c.stream ? " " : "") + "exec \"$0\" service \"$@\"";
    auto svc = root.Start(FindOnPath("sh"), {"-c", script, AgentBinary(), "-relay", "ws://127.0.0.1:1", "-target",
                                             "127.0.0.1:5901"});
    if (c.journal) {
      auto started = svc->ErrLine("service started (kestrun-agent ", 30s);
      ASSERT_TRUE(started) << svc->Err();
      EXPECT_EQ(started->rfind("service started (kestrun-agent ", 0), 0u) << "no date: " << *started;
    } else {
      ASSERT_TRUE(root.WaitLog("service started (kestrun-agent ", 30s)) << svc->Err();
    }
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(30s), 0);
    if (c.journal) {
      EXPECT_EQ(LastLine(svc->Err()), "service stopped");
      EXPECT_FALSE(Stat(root.log())) << "agent.log is not written";
    } else {
      // (The shell may complain about its working directory there.)
      EXPECT_EQ(svc->Err().find("service "), std::string::npos) << "the lines go to agent.log: " << svc->Err();
      EXPECT_EQ(Message(LastLine(ReadFile(root.log()))), "service stopped");
      EXPECT_EQ(ReadFile(root.log()).rfind("20", 0), 0u) << "dated lines";
    }
  }
}

// Screen sharing set up by the agent's own vnc-server on the service's
// target: status stops reporting screen-sharing-off once it answers (the
// namespace's loopback is its own, so 5900 is free there).
TEST(Service, StatusSeesTheVncServerTheAgentStarts) {
  const std::string xvfb = FindOnPath("Xvfb"), x11vnc = FindOnPath("x11vnc");
  if (xvfb.empty() || x11vnc.empty()) GTEST_SKIP() << "Xvfb and x11vnc are needed (scripts/bootstrap.sh installs them)";
  SERVICE_ROOT(root);
  Process display(xvfb, {"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
  ASSERT_TRUE(display.WaitOut("\n", 20s)) << display.Err();
  const std::string number = display.Out().substr(0, display.Out().find('\n'));
  const std::string relay = root.StartRelay();
  ASSERT_FALSE(relay.empty());
  auto svc = root.Service({"-relay", "ws://" + relay, "-target", "127.0.0.1:5900"});
  ASSERT_TRUE(root.WaitSocket(30s)) << ReadFile(root.log()) << svc->Err();
  Ran off = root.Command({"status"});
  EXPECT_NE(off.out.find("\nsetup: screen-sharing-off\n"), std::string::npos) << off.out;

  // The display's socket is in the shared /tmp; its configuration too.
  TempDir config;
  auto server = root.Start(AgentBinary(), {"vnc-server", "-config", config.path(), "-display", ":" + number});
  ASSERT_TRUE(server->WaitErr("VNC server for display :" + number + " on 127.0.0.1:5900", 30s)) << server->Err();
  // The status's probe is cached for 30 s.
  std::string out;
  const auto end = Clock::now() + 75s;
  while (Clock::now() < end) {
    out = root.Command({"status"}).out;
    if (out.find("\nsetup: \n") != std::string::npos) break;
    server->WaitErr("\n", 500ms, server->Err().size());  // the pause between asks
  }
  EXPECT_NE(out.find("\nsetup: \n"), std::string::npos) << out << server->Err();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Err();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0);
  display.Signal(SIGTERM);  // so that Xvfb removes its socket and lock file
  display.Wait(10s);
}

TEST(Service, WithoutTargetTheFollowerLogsToAgentLog) {
  SERVICE_ROOT(root);
  const std::string relay = root.StartRelay();
  ASSERT_FALSE(relay.empty());
  auto svc = root.Service({"-relay", "ws://" + relay});
  ASSERT_TRUE(root.WaitLog("Nothing answers on 127.0.0.1:3389 or :5900", 30s)) << ReadFile(root.log()) << svc->Err();
  ASSERT_TRUE(root.WaitLog("service started (", 10s));
  // The preferred server comes up; the follower's next check (every 30 s)
  // moves the agent there.
  ASSERT_FALSE(root.StartRelay("127.0.0.1:3389").empty());
  EXPECT_TRUE(root.WaitLog("now forwarding to 127.0.0.1:3389", 75s)) << ReadFile(root.log());
  EXPECT_EQ(svc->Err(), "");
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0);
}

// On a full disk (a 256 KiB tmpfs over the namespace's /var/log, the rest
// filled) the service starts and serves; the lines that find no room are
// lost, agent.log keeps what it had byte for byte and nothing else appears
// beside it. Once there is room again, the next lines land whole.
TEST(Service, OnAFullDiskTheLogLosesLinesAndTheServiceServesOn) {
  SERVICE_ROOT(root);
  // An earlier run's lines, exactly two pages: no room left in the file's
  // last page.
  std::string earlier;
  for (int i = 0; earlier.size() < 8192; ++i) earlier += "2025/01/01 00:00:00 an earlier line " + std::to_string(i) + "\n";
  earlier.resize(8191);
  earlier += "\n";
  TempDir seed;
  WriteFile(seed.file("agent.log"), earlier);
  auto fill = root.Start(FindOnPath("sh"), {"-c",
                                            "mount -t tmpfs -o size=256k,mode=0755 faults /var/log || exit 97\n"
                                            "mkdir -m 0755 /var/log/kestrun-agent && cp \"$0\" /var/log/kestrun-agent/ "
                                            "|| exit 98\n"
                                            "dd if=/dev/zero of=/var/log/fill bs=4096 2>/dev/null; exit 0",
                                            seed.file("agent.log")});
  auto status = fill->Wait(30s);
  if (status == 97) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << fill->Err();
  ASSERT_EQ(status, 0) << fill->Err();
  const std::string log = root.Inside("/var/log/kestrun-agent/agent.log");
  ASSERT_TRUE(ReadFile(log) == earlier);

  auto svc = root.Service({"-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:5901"});
  ASSERT_TRUE(root.WaitSocket(30s)) << svc->Err();
  Ran st = root.Command({"status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("127.0.0.1:5901"), std::string::npos) << st.out;
  EXPECT_TRUE(ReadFile(log) == earlier) << "agent.log has " << ReadFile(log).size() << " bytes";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root.Inside("/var/log/kestrun-agent"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"agent.log"});
  EXPECT_EQ(svc->Err(), "") << "the lines go nowhere else";

  // Room again: the stop's line lands whole after the earlier ones.
  auto freed = root.Start(FindOnPath("rm"), {"/var/log/fill"});
  ASSERT_EQ(freed->Wait(10s), 0) << freed->Err();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0);
  const std::string after = ReadFile(log);
  ASSERT_EQ(after.compare(0, earlier.size(), earlier), 0) << "the earlier lines are kept";
  const std::string added = after.substr(earlier.size());
  std::printf("agent.log on a full disk: kept byte for byte; after room came back it got: %s", added.c_str());
  EXPECT_EQ(Message(LastLine(added)), "service stopped");
  for (const auto& line : Lines(added)) {
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("20", 0), 0u) << "a whole, dated line: " << line;
    }
  }
}

TEST(Service, UnreadableKeyFileEndsItWithTheReasonInTheLog) {
  SERVICE_ROOT(root);
  // A directory where the key file should be: not even root can read it.
  fs::create_directories(root.configDir() + "/identity.pem");
  auto svc = root.Service({"-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:5901"});
  EXPECT_EQ(svc->Wait(30s), 1);
  EXPECT_EQ(svc->Err(), "");
  const std::string last = Message(LastLine(ReadFile(root.log())));
  EXPECT_NE(last.find("identity.pem"), std::string::npos) << last;
  EXPECT_EQ(ReadFile(root.log()).find("service started"), std::string::npos);
  EXPECT_FALSE(Stat(root.socket()));
}

}  // namespace
}  // namespace kestrun::integration
