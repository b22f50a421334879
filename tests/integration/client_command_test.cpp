// `kestrun-agent client` as a user runs it: pairing from the invite that
// `kestrun-agent run -pair` prints, the remembered computers in
// "pairings.json", choosing one with -to, viewers reaching a real VNC
// server (Xvfb with x11vnc) through the relay, and a listener on a Unix
// socket that only its owner can connect to.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/computer_name.hpp"
#include "base/format.hpp"
#include "client/client.hpp"
#include "client/pairings.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "pairing/invite.hpp"
#include "pairings_fixture.hpp"
#include "programs.hpp"
#include "transport/tls.hpp"

namespace kestrun::integration {
namespace {

constexpr char token[] = "client-token";
// The agent's key of tests/fixtures/client/agent_identity.pem and its ID.
constexpr char fixtureID[] = "d4vcbqkshabbaitdnq4umgsi2q";

std::string Fixture(const std::string& name) { return std::string(KESTRUN_FIXTURES) + "/client/" + name; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The program's path on PATH, or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Runs a program to its end (killed after `limit`).
Ran RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, Process::Clock::duration limit = 60s) {
  Process p(path, args, env);
  p.CloseStdin();
  Ran r;
  r.status = p.Wait(limit);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}


// A relay, computers that run `kestrun-agent run -pair`, and one desktop
// client's configuration directory.
class ClientLab {
 public:
  struct Computer {
    TempDir dir;
    std::unique_ptr<Process> agent;
    std::size_t invitesUsed = 0;
  };

  ClientLab() : relay_({"-token", token}) {}
  RelayProcess& relay() { return relay_; }
  const TempDir& dir() const { return client_dir_; }
  std::string pairings() const { return client_dir_.file("pairings.json"); }

  std::vector<std::string> Flags() const {
    return {"-relay", relay_.url(), "-token", token, "-config", client_dir_.path()};
  }

  // Starts (or restarts) the computer's agent; "" when it came online.
  std::string Start(Computer& c, const std::string& name, const std::string& target) {
    if (c.agent) Stop(c);
    c.agent = StartAgent(relay_.url(), c.dir.path(), target, {"-pair"}, {}, name);
    c.invitesUsed = 0;
    if (!c.agent->started()) return c.agent->startError();
    if (!c.agent->WaitErr("online as ", 20s)) return "the agent did not come online:\n" + c.agent->Err();
    return "";
  }
  void Stop(Computer& c) {
    c.agent->Signal(SIGINT);
    c.agent->Wait(10s);
    c.agent.reset();
  }

  // A fresh invite of the computer: the one -pair showed, then one per
  // line of input.
  std::string Invite(Computer& c) {
    if (c.invitesUsed > 0) c.agent->WriteStdin("\n");
    const std::size_t want = ++c.invitesUsed;
    auto deadline = Process::Clock::now() + 10s;
    for (;;) {
      auto uris = Invites(c.agent->Out());
      if (uris.size() >= want) return uris[want - 1];
      if (Process::Clock::now() >= deadline) return "";
      c.agent->WaitOut("\n", 100ms, c.agent->Out().size());
    }
  }

  // `client -pair URI`, run to its end.
  Ran Pair(const std::string& uri) {
    auto args = Flags();
    args.insert(args.begin(), "client");
    args.insert(args.end(), {"-pair", uri});
    return RunProgram(AgentBinary(), args);
  }

  // `client` in connect mode on an ephemeral port, with `extra` flags.
  std::unique_ptr<Process> Connect(const std::vector<std::string>& extra = {}) {
    auto args = Flags();
    args.insert(args.begin(), "client");
    args.insert(args.end(), {"-listen", "127.0.0.1:0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(AgentBinary(), args);
  }

 private:
  RelayProcess relay_;
  TempDir client_dir_;
};

// The port a connect-mode client logged, or 0.
std::uint16_t ListeningPort(Process& client, const std::string& name) {
  auto line = client.ErrLine(" to reach " + name, 20s);
  if (!line) return 0;
  auto at = line->find(" client at 127.0.0.1:");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(line->c_str() + at + 21));
}

// ---- Pairing mode ------------------------------------------------------------

TEST(ClientPairing, RemembersEachComputerOnceMostRecentLast) {
  ClientLab lab;
  ASSERT_TRUE(lab.relay().ok()) << lab.relay().failure();
  ClientLab::Computer mac, other;
  std::filesystem::copy_file(Fixture("agent_identity.pem"), mac.dir.file("identity.pem"));
  ::chmod(mac.dir.file("identity.pem").c_str(), 0600);
  const std::string noTarget = "127.0.0.1:" + std::to_string(UnusedPort());  // ephemeral: "rdp"
  ASSERT_EQ(lab.Start(mac, "Test Mac", noTarget), "");

  Ran r = lab.Pair(lab.Invite(mac));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Paired with Test Mac (") + fixtureID + ", rdp).\n");
  // The computer knows this client by the local host name.
  EXPECT_TRUE(mac.agent->WaitErr("paired with \"" + base::hostname() + " (kestrun-agent client)\"", 5s))
      << mac.agent->Err();
  // One computer: the file byte for byte, nothing left beside it.
  EXPECT_EQ(ReadText(lab.pairings()), ReadText(Fixture("pairings.json")));
  EXPECT_EQ(ModeOf(lab.pairings()), 0600u);
  EXPECT_EQ(ModeOf(lab.dir().path()), 0700u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(lab.dir().path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"identity.pem", "pairings.json"})) << "no temporary file is left";

  ASSERT_EQ(lab.Start(other, "Other Mac", "127.0.0.1:5999"), "");
  r = lab.Pair(lab.Invite(other));
  ASSERT_EQ(r.status, 0) << r.err;
  auto otherID = identity::LoadOrCreate(other.dir.file("identity.pem"));
  ASSERT_TRUE(otherID) << otherID.error().Message();
  EXPECT_EQ(r.out, "Paired with Other Mac (" + (*otherID)->ID() + ", vnc).\n");

  // The first computer again, now under another name and protocol: its
  // entry moves to the end with the values of the second answer.
  ASSERT_EQ(lab.Start(mac, "Renamed Mac", "127.0.0.1:5901"), "");
  r = lab.Pair(lab.Invite(mac));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Paired with Renamed Mac (") + fixtureID + ", vnc).\n");

  auto list = client::loadPairings(lab.pairings());
  ASSERT_TRUE(list) << list.error().Message();
  auto macKey = identity::LoadOrCreate(mac.dir.file("identity.pem"));
  ASSERT_TRUE(macKey);
  EXPECT_EQ(*list, (std::vector<client::pairedAgent>{
                       {(*otherID)->ID(), (*otherID)->PublicKey(), "Other Mac", "vnc"},
                       {fixtureID, (*macKey)->PublicKey(), "Renamed Mac", "vnc"},
                   }));
}

TEST(ClientPairing, FailuresLeaveThePairingsAsTheyWere) {
  ClientLab lab;
  ASSERT_TRUE(lab.relay().ok()) << lab.relay().failure();
  ClientLab::Computer mac;
  ASSERT_EQ(lab.Start(mac, "Test Mac", "127.0.0.1:5900"), "");
  Ran r = lab.Pair(lab.Invite(mac));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = ReadText(lab.pairings());
  ASSERT_NE(before, "");

  // An invite made on another relay.
  auto inv = pairing::ParseURI(lab.Invite(mac));
  ASSERT_TRUE(inv);
  inv->Relay = "ws://127.0.0.1:1";
  r = lab.Pair(inv->URI());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pairing failed: this QR code is for another relay (ws://127.0.0.1:1)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(lab.pairings()), before);

  // Text that is no invite: the parser's own error.
  const std::string bad = "kestrun-pair:2?k=x";
  auto parsed = pairing::ParseURI(bad);
  ASSERT_FALSE(parsed);
  r = lab.Pair(bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" " + parsed.error().Message() + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pairing failed"), std::string::npos) << r.err;

  // A damaged file (as an interrupted in-place write would leave it) stops
  // both modes with the decoding error; the computer has accepted the
  // pairing by then, but the file is not touched.
  const std::string damaged = before.substr(0, before.size() / 2);
  WriteText(lab.pairings(), damaged);
  auto decoded = client::decodePairings(damaged);
  ASSERT_FALSE(decoded);
  const std::string decodeError = lab.pairings() + ": " + decoded.error().Message();
  r = lab.Pair(lab.Invite(mac));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(decodeError), std::string::npos) << r.err;
  auto deadline = Process::Clock::now() + 5s;
  while (CountLines(mac.agent->Err(), "paired with") < 2 && Process::Clock::now() < deadline)
    mac.agent->WaitErr("paired with", 100ms, mac.agent->Err().size());
  EXPECT_EQ(CountLines(mac.agent->Err(), "paired with"), 2u) << "the computer took the pairing:\n" << mac.agent->Err();
  auto connect = lab.Connect();
  EXPECT_EQ(connect->Wait(30s), 1);
  EXPECT_NE(connect->Err().find(decodeError), std::string::npos) << connect->Err();
  EXPECT_EQ(ReadText(lab.pairings()), damaged);
}

// ---- Choosing a computer -------------------------------------------------------

TEST(ClientChoose, ToSelectsByNameOrIDPrefix) {
  const std::string first = "k7abcdefghijklmnopqrstuvwx";
  const std::string second = "q2bcdefghijklmnopqrstuvwxy";
  const std::string two = client::encodePairings({
      {first, base::Bytes{1, 2, 3}, "Lab Mac", "vnc"},
      {second, base::Bytes{4, 5, 6}, "Büro", "rdp"},
  });
  const std::string one = client::encodePairings({{first, base::Bytes{1, 2, 3}, "Lab Mac", "vnc"}});
  struct Case {
    const char* what;
    std::string file;  // "" for no file
    std::vector<std::string> flags;
    std::string chosen;  // the log line's tail when one is chosen
    std::string error;   // else the error line's message
  };
  const std::vector<Case> cases = {
      {"a name in another letter case", two, {"-to", "lab MAC"}, "point a VNC client at 127.0.0.1:", ""},
      {"a non-ASCII name in another case", two, {"-to", "BÜRO"}, "point an RDP client at 127.0.0.1:", ""},
      {"an ID prefix in upper case", two, {"-to", "Q2BC"}, "point an RDP client at 127.0.0.1:", ""},
      {"a prefix with the Kelvin sign", two, {"-to", "\u212a7a"}, "point a VNC client at 127.0.0.1:", ""},
      {"the only computer, no -to", one, {}, "point a VNC client at 127.0.0.1:", ""},
      {"nothing matches", two, {"-to", "k7x"}, "", "no paired computer matches \"k7x\""},
      {"several and no -to", two, {}, "", "several computers are paired; choose one with -to NAME"},
      {"no file", "", {"-to", "Lab Mac"}, "",
       "not paired with any computer: run `kestrun-agent run -pair` there, then `client -pair URI` here"},
      {"null", "null", {}, "",
       "not paired with any computer: run `kestrun-agent run -pair` there, then `client -pair URI` here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.file.empty()) WriteText(dir.file("pairings.json"), c.file);
    std::vector<std::string> args{"client", "-relay", "ws://127.0.0.1:1", "-token", token, "-config", dir.path(),
                                  "-listen", "127.0.0.1:0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Process p(AgentBinary(), args);
    if (c.error.empty()) {
      auto line = p.ErrLine(" client at 127.0.0.1:", 20s);
      ASSERT_TRUE(line) << p.Err();
      EXPECT_NE(line->find(c.chosen), std::string::npos) << *line;
      // The port chosen for port 0 is in the line, and listens.
      auto port = std::atoi(line->c_str() + line->find("127.0.0.1:") + 10);
      EXPECT_GT(port, 0) << *line;
      // A viewer meets the relay that is not there; only its connection
      // ends.
      Fd viewer = Dial(static_cast<std::uint16_t>(port), 5s);
      ASSERT_TRUE(viewer) << *line;
      std::string rest;
      EXPECT_TRUE(ReadToEnd(viewer.get(), rest));
      EXPECT_TRUE(p.ErrLine("connect: ", 10s)) << p.Err();
      EXPECT_FALSE(p.Wait(50ms));
      // An interrupt ends it quietly.
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(20s), 0);
      EXPECT_EQ(Lines(p.Err()).size(), 2u) << p.Err();
    } else {
      EXPECT_EQ(p.Wait(20s), 1);
      EXPECT_TRUE(p.Err().ends_with(" " + c.error + "\n")) << p.Err();
    }
  }
}

TEST(ClientChoose, WithoutATokenNothingIsTouched) {
  TempDir dir;
  const std::string config = dir.file("client");
  Ran r = RunProgram(AgentBinary(), {"client", "-config", config}, {"KESTRUN_RELAY_TOKEN"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(" -token (or $KESTRUN_RELAY_TOKEN) is required\n")) << r.err;
  EXPECT_FALSE(Exists(config));
  // The token may come from the environment instead.
  r = RunProgram(AgentBinary(), {"client", "-config", config}, {"KESTRUN_RELAY_TOKEN=t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not paired with any computer"), std::string::npos) << r.err;
}

// ---- The file under kills ----------------------------------------------------

// pairings_writer saves two lists in turn without pause; it is killed at
// random moments while this process reads the file. Every read, and what is
// left after each kill, is one of the two lists whole.
TEST(PairingsFile, AKilledSaveLeavesTheOldListOrTheNewOne) {
  TempDir dir;
  const std::string path = dir.file("pairings.json");
  const auto computers = WriterComputers();
  const std::string ab = client::encodePairings({computers[0], computers[1]});
  const std::string ba = client::encodePairings({computers[1], computers[0]});
  WriteText(path, ab);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> runFor(2, 40);
  int reads = 0;
  for (int round = 0; round < 25; ++round) {
    Process writer(PAIRINGS_WRITER_BINARY, {path});
    ASSERT_TRUE(writer.started()) << writer.startError();
    const auto until = Process::Clock::now() + std::chrono::milliseconds(runFor(rng));
    while (Process::Clock::now() < until) {
      const std::string seen = ReadText(path);
      ++reads;
      ASSERT_TRUE(seen == ab || seen == ba) << "round " << round << ", a read of " << seen.size() << " bytes";
    }
    writer.Signal(SIGKILL);
    ASSERT_EQ(writer.Wait(10s), 128 + SIGKILL) << writer.Err();
    const std::string left = ReadText(path);
    ASSERT_TRUE(left == ab || left == ba) << "round " << round << ": " << left.size() << " bytes left";
  }
  EXPECT_GT(reads, 25);
}

// ---- A real VNC server through the tunnel -----------------------------------

// A free TCP port on 127.0.0.1 at the time of asking.
std::uint16_t FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// Whether 127.0.0.1:port accepts a connection within `limit`.
bool Answers(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = Process::Clock::now() + limit;
  while (!Dial(port, 1s)) {
    if (Process::Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A virtual X display (Xvfb, with the classic root weave so that a capture
// is not one flat colour) served on loopback by x11vnc, or by the agent's
// own `kestrun-agent vnc-server` (its configuration in config()).
class VncDesktop {
 public:
  enum class Server { x11vnc, agent };
  explicit VncDesktop(Server server = Server::x11vnc) {
    const std::string xvfb = FindProgram("Xvfb"), x11vnc = FindProgram("x11vnc");
    vncsnapshot_ = FindProgram("vncsnapshot");
    if (xvfb.empty() || x11vnc.empty() || vncsnapshot_.empty()) {
      skip_ = "Xvfb, x11vnc and vncsnapshot are needed (scripts/bootstrap.sh installs them)";
      return;
    }
    // Xvfb picks a free display itself and writes its number to fd 1.
    xvfb_ = std::make_unique<Process>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "800x600x24", "-retro", "-nolisten", "tcp"});
    if (!xvfb_->WaitOut("\n", 20s)) {
      failure_ = "Xvfb did not start:\n" + xvfb_->Err();
      return;
    }
    display_ = ":" + std::string(base::TrimSpace(xvfb_->Out()));
    const std::string& display = display_;
    if (server == Server::agent) {
      port_ = FreePort();
      vnc_ = std::make_unique<Process>(AgentBinary(), std::vector<std::string>{"vnc-server", "-config", config_.path(),
                                                                               "-display", display, "-port",
                                                                               std::to_string(port_)});
      if (!vnc_->WaitErr("VNC server for display ", 30s) || !Answers(port_, 30s)) {
        failure_ = "vnc-server did not start:\n" + vnc_->Err();
      }
      return;
    }
    // x11vnc takes the first free port from a start that differs between
    // parallel tests.
    const int from = 20000 + static_cast<int>(::getpid() % 20000);
    vnc_ = std::make_unique<Process>(x11vnc, std::vector<std::string>{"-display", display, "-localhost", "-autoport",
                                                                      std::to_string(from),
                                                                      "-forever", "-shared", "-nopw", "-norc"});
    auto at = vnc_->WaitOut("PORT=", 30s);
    if (!at || !vnc_->WaitOut("\n", 5s, *at)) {
      failure_ = "x11vnc did not start:\n" + vnc_->Err();
      return;
    }
    port_ = static_cast<std::uint16_t>(std::atoi(vnc_->Out().c_str() + *at + 5));
  }
  ~VncDesktop() {
    // Asked to end, so that Xvfb removes its lock file and socket.
    for (auto* p : {vnc_.get(), xvfb_.get()}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait(10s);
    }
  }

  const std::string& skip() const { return skip_; }
  const std::string& failure() const { return failure_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& display() const { return display_; }
  // The VNC server's process, and the agent's configuration directory.
  Process& server() { return *vnc_; }
  const TempDir& config() const { return config_; }

  // A capture of the screen through the VNC server at 127.0.0.1:port into
  // `file`, with the VNC password file `passwd` when not empty; the
  // program's output when it failed, else "".
  std::string Capture(std::uint16_t port, const std::string& file, const std::string& passwd = "") const {
    std::vector<std::string> args{"-quiet", "-nocursor"};
    if (!passwd.empty()) args.insert(args.end(), {"-passwd", passwd});
    args.insert(args.end(), {"127.0.0.1::" + std::to_string(port), file});
    Ran r = RunProgram(vncsnapshot_, args, {}, 60s);
    if (r.status == 0 && Exists(file)) return "";
    return "vncsnapshot ended with " + (r.status ? std::to_string(*r.status) : "a time-out") + ":\n" + r.err;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string skip_, failure_, vncsnapshot_, display_;
  TempDir config_;
  std::unique_ptr<Process> xvfb_, vnc_;
  std::uint16_t port_ = 0;
};

// A desktop, a computer forwarding to it, and this client paired with it
// and listening.
struct VncLab {
  explicit VncLab(VncDesktop::Server server = VncDesktop::Server::x11vnc) : desktop(server) {
    if (!desktop.skip().empty() || !desktop.failure().empty()) return;
    if (!lab.relay().ok()) {
      failure = lab.relay().failure();
      return;
    }
    failure = lab.Start(mac, "Test Mac", desktop.address());
    if (!failure.empty()) return;
    Ran r = lab.Pair(lab.Invite(mac));
    if (r.status != 0) {
      failure = "pairing: " + r.err;
      return;
    }
    client = lab.Connect();
    port = ListeningPort(*client, "Test Mac");
    if (port == 0) failure = "the client did not listen:\n" + client->Err();
  }

  VncDesktop desktop;
  ClientLab lab;
  ClientLab::Computer mac;
  std::unique_ptr<Process> client;
  std::uint16_t port = 0;
  std::string failure;
  TempDir shots;
};

#define VNC_LAB_WITH(lab, ...)                                                       \
  VncLab lab(__VA_ARGS__);                                                           \
  if (!lab.desktop.skip().empty()) GTEST_SKIP() << lab.desktop.skip();               \
  ASSERT_EQ(lab.desktop.failure(), "");                                              \
  ASSERT_EQ(lab.failure, "")

#define VNC_LAB(lab) VNC_LAB_WITH(lab, VncDesktop::Server::x11vnc)

// The processes `pid` started, as the kernel lists them.
std::vector<int> ChildrenOf(int pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<int> out;
  for (int c; in >> c;) out.push_back(c);
  return out;
}

// The listening TCP sockets of process `pid`: "tcp 0100007F:170C" and the
// like, from /proc/net/tcp and tcp6 matched by the inodes of its sockets.
std::vector<std::string> ListeningOf(int pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(ReadText(std::string("/proc/net/") + table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
        out.push_back(std::string(table) + " " + local);
    }
  }
  return out;
}

// `kestrun-agent vnc-server` on an Xvfb display: the phone's viewer (here
// vncsnapshot through `client -listen`) gets the display with the password
// the file holds, and nothing without it; x11vnc listens on 127.0.0.1 only,
// and goes with the command.
TEST(ClientVnc, TheAgentsVncServerSharesTheDisplayOnLoopbackBehindItsPassword) {
  VNC_LAB_WITH(v, VncDesktop::Server::agent);
  Process& server = v.desktop.server();
  const std::string passwd = v.desktop.config().file("vnc.passwd");

  // Made once, 0600, in the format x11vnc -storepasswd writes.
  auto line = server.ErrLine("the VNC password for this computer is: ", 5s);
  ASSERT_TRUE(line) << server.Err();
  const std::string password = line->substr(line->find(": ") + 2, 8);
  EXPECT_EQ(line->substr(line->find(": ") + 10), " (kept in " + passwd + ")");
  EXPECT_EQ(CountLines(server.Err(), "the VNC password"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(passwd.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string reference = v.shots.file("reference.passwd");
  Ran stored = RunProgram(FindProgram("x11vnc"), {"-storepasswd", password, reference});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_TRUE(ReadText(passwd) == ReadText(reference)) << "the file is not what x11vnc -storepasswd writes";

  // The display through the tunnel, with the password file.
  const std::string direct = v.shots.file("direct.jpg"), tunnelled = v.shots.file("tunnel.jpg");
  ASSERT_EQ(v.desktop.Capture(v.desktop.port(), direct, passwd), "");
  ASSERT_EQ(v.desktop.Capture(v.port, tunnelled, passwd), "");
  EXPECT_GT(ReadText(direct).size(), 1000u);
  EXPECT_TRUE(ReadText(tunnelled) == ReadText(direct));

  // Without the password: only VNC authentication is offered, and a wrong
  // answer to its challenge is refused.
  Fd viewer = Dial(v.port, 20s);
  ASSERT_TRUE(viewer);
  char banner[12];
  ASSERT_TRUE(ReadFull(viewer.get(), banner, sizeof banner));
  ASSERT_EQ(std::string(banner, sizeof banner), "RFB 003.008\n");
  ASSERT_TRUE(WriteAll(viewer.get(), std::string(banner, sizeof banner)));
  unsigned char count = 0;
  ASSERT_TRUE(ReadFull(viewer.get(), &count, 1));
  ASSERT_GT(count, 0u);
  std::string types(count, '\0');
  ASSERT_TRUE(ReadFull(viewer.get(), types.data(), count));
  EXPECT_EQ(types, std::string(1, '\x02')) << "VNC authentication, and no way in without it";
  ASSERT_TRUE(WriteAll(viewer.get(), std::string(1, '\x02')));
  char challenge[16];
  ASSERT_TRUE(ReadFull(viewer.get(), challenge, sizeof challenge));
  ASSERT_TRUE(WriteAll(viewer.get(), std::string(16, '\0')));
  unsigned char result[4] = {};
  ASSERT_TRUE(ReadFull(viewer.get(), result, sizeof result));
  EXPECT_EQ(result[3], 1u) << "security result: failed";
  viewer.reset();
  const std::string wrong = v.shots.file("wrong.passwd");
  ASSERT_EQ(RunProgram(FindProgram("x11vnc"), {"-storepasswd", "not-this", wrong}).status, 0);
  EXPECT_NE(v.desktop.Capture(v.desktop.port(), v.shots.file("wrong.jpg"), wrong), "");

  // x11vnc, the command's child, listens on 127.0.0.1 alone.
  const auto children = ChildrenOf(server.pid());
  ASSERT_EQ(children.size(), 1u);
  char port[8];
  std::snprintf(port, sizeof port, "%04X", v.desktop.port());
  EXPECT_EQ(ListeningOf(children[0]), std::vector<std::string>{"tcp 0100007F:" + std::string(port)});

  // SIGTERM stops x11vnc with it.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Err();
  const auto gone = Process::Clock::now() + 10s;
  while (std::filesystem::exists("/proc/" + std::to_string(children[0])) && Process::Clock::now() < gone)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(children[0]))) << "x11vnc was left behind";

  // Started again, it keeps the password and does not print it.
  Process again(AgentBinary(), {"vnc-server", "-config", v.desktop.config().path(), "-display", v.desktop.display(),
                                "-port", std::to_string(v.desktop.port())});
  ASSERT_TRUE(again.WaitErr("VNC server for display ", 30s)) << again.Err();
  ASSERT_TRUE(Answers(v.desktop.port(), 30s));
  EXPECT_EQ(v.desktop.Capture(v.desktop.port(), v.shots.file("again.jpg"), passwd), "");
  EXPECT_EQ(again.Err().find("password"), std::string::npos) << again.Err();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(20s), 0);
}

TEST(ClientVnc, ViewersGetTheDesktopEachInASessionOfItsOwn) {
  VNC_LAB(v);
  const std::string direct = v.shots.file("direct.jpg"), tunnelled = v.shots.file("tunnel.jpg");
  ASSERT_EQ(v.desktop.Capture(v.desktop.port(), direct), "");
  ASSERT_EQ(v.desktop.Capture(v.port, tunnelled), "");
  const std::string image = ReadText(direct);
  EXPECT_GT(image.size(), 1000u);
  EXPECT_TRUE(ReadText(tunnelled) == image) << "the capture through the tunnel differs from the direct one";
  EXPECT_TRUE(v.client->ErrLine("tunnel to Test Mac open", 10s));
  EXPECT_TRUE(v.client->ErrLine("tunnel closed after ", 10s));

  // A viewer that stays in the middle of its handshake while two others
  // capture the screen at the same time; it then goes on undisturbed.
  Fd waiting = Dial(v.port, 20s);
  ASSERT_TRUE(waiting);
  char banner[12];
  ASSERT_TRUE(ReadFull(waiting.get(), banner, sizeof banner));
  EXPECT_EQ(std::string(banner, 4), "RFB ");
  std::string second, third;
  std::thread other([&] { third = v.desktop.Capture(v.port, v.shots.file("3.jpg")); });
  second = v.desktop.Capture(v.port, v.shots.file("2.jpg"));
  other.join();
  ASSERT_EQ(second, "");
  ASSERT_EQ(third, "");
  EXPECT_TRUE(ReadText(v.shots.file("2.jpg")) == image);
  EXPECT_TRUE(ReadText(v.shots.file("3.jpg")) == image);
  ASSERT_TRUE(WriteAll(waiting.get(), std::string(banner, sizeof banner)));
  unsigned char types = 0;
  ASSERT_TRUE(ReadFull(waiting.get(), &types, 1)) << "the waiting viewer's session ended";
  EXPECT_GT(types, 0u) << "security types offered";
  waiting.reset();

  // Four sessions, each opened and closed once, at the agent four session
  // IDs.
  auto deadline = Process::Clock::now() + 20s;
  while (CountLines(v.client->Err(), "tunnel closed after ") < 4 && Process::Clock::now() < deadline)
    v.client->WaitErr("tunnel closed after ", 200ms, v.client->Err().size());
  EXPECT_EQ(CountLines(v.client->Err(), "tunnel to Test Mac open"), 4u) << v.client->Err();
  EXPECT_EQ(CountLines(v.client->Err(), "tunnel closed after "), 4u) << v.client->Err();
  EXPECT_EQ(CountLines(v.mac.agent->Err(), " (kestrun-agent client) connected"), 4u) << v.mac.agent->Err();
}

TEST(ClientVnc, ARevokedClientIsRefusedPerViewerAndKeepsAccepting) {
  VNC_LAB(v);
  ASSERT_EQ(v.desktop.Capture(v.port, v.shots.file("before.jpg")), "");

  auto me = identity::LoadOrCreate(v.lab.dir().file("identity.pem"));
  ASSERT_TRUE(me);
  Ran r = RunProgram(AgentBinary(), {"revoke", "-config", v.mac.dir.path(), identity::Fingerprint((*me)->PublicKey())});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string refused = "connect: " + transport::ErrNotPaired.Message();
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NE(v.desktop.Capture(v.port, v.shots.file("after.jpg")), "") << "a revoked client got a picture";
    auto deadline = Process::Clock::now() + 20s;
    while (CountLines(v.client->Err(), refused) < static_cast<std::size_t>(i) && Process::Clock::now() < deadline)
      v.client->WaitErr(refused, 200ms, v.client->Err().size());
    EXPECT_EQ(CountLines(v.client->Err(), refused), static_cast<std::size_t>(i)) << v.client->Err();
  }
  EXPECT_FALSE(v.client->Wait(100ms)) << "the client ended:\n" << v.client->Err();
  v.client->Signal(SIGINT);
  EXPECT_EQ(v.client->Wait(20s), 0) << v.client->Err();
}

// ---- Listening on a Unix socket ----------------------------------------------

// A Unix stream socket bound to `path` (listening when `listen`), or an
// empty Fd.
Fd BindUnix(const std::string& path, bool listen) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fd();
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  if (listen && ::listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

// Connects to the socket at `path` with time limits of `limit` on reads
// and writes; an empty Fd on failure.
Fd DialUnix(const std::string& path, std::chrono::seconds limit = 20s) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fd();
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

struct FileState {
  bool exists = false, socket = false;
  unsigned mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISSOCK(st.st_mode), static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_ino};
}

// The paired computer of the Unix-socket tests: a relay, an agent that
// forwards to an echo server, and this client paired with it.
struct EchoLab {
  EchoLab() {
    if (!lab.relay().ok()) {
      failure = lab.relay().failure();
      return;
    }
    failure = lab.Start(mac, "Test Mac", echo.address());
    if (!failure.empty()) return;
    Ran r = lab.Pair(lab.Invite(mac));
    if (r.status != 0) failure = "pairing: " + r.err;
  }

  TcpServer echo{Echo};
  ClientLab lab;
  ClientLab::Computer mac;
  std::string failure;
};

TEST(ClientUnix, ASessionThroughTheSocketCarriesBytesBothWays) {
  EchoLab e;
  ASSERT_EQ(e.failure, "");
  TempDir dir;
  const std::string path = dir.file("desk.sock");
  // A socket left by a client that was killed: nothing listens on it. The
  // client takes its place (the viewers below reach the client there).
  ASSERT_TRUE(BindUnix(path, false));
  ASSERT_TRUE(StateOf(path).socket);

  auto client = e.lab.Connect({"-listen", "unix:" + path});
  auto line = client->ErrLine(" to reach Test Mac", 20s);
  ASSERT_TRUE(line) << client->Err();
  EXPECT_TRUE(line->ends_with("point an RDP client at " + path + " to reach Test Mac")) << *line;
  const FileState st = StateOf(path);
  EXPECT_TRUE(st.socket);
  EXPECT_EQ(st.mode, 0600u);

  // Two viewers at once, each with its own data; each half-closes and gets
  // its bytes back through the echo server.
  std::string data[2];
  for (int i = 0; i < 2; ++i) {
    data[i].resize(300 * 1024);
    for (std::size_t j = 0; j < data[i].size(); ++j) data[i][j] = static_cast<char>((j * 7 + i * 13) % 251);
  }
  Fd viewers[2] = {DialUnix(path), DialUnix(path)};
  ASSERT_TRUE(viewers[0] && viewers[1]) << std::strerror(errno);
  std::string back[2];
  bool ok[2] = {false, false};
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) readers[i] = std::thread([&, i] { ok[i] = ReadToEnd(viewers[i].get(), back[i]); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(WriteAll(viewers[i].get(), data[i]));
    ShutWrite(viewers[i].get());
  }
  for (auto& r : readers) r.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]) << "viewer " << i;
    EXPECT_EQ(back[i].size(), data[i].size()) << "viewer " << i;
    EXPECT_TRUE(back[i] == data[i]) << "viewer " << i;
  }
  EXPECT_TRUE(client->ErrLine("(up 300.0 KiB, down 300.0 KiB)", 10s)) << client->Err();

  // An interrupt ends it quietly and takes the socket file away.
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(20s), 0) << client->Err();
  EXPECT_FALSE(StateOf(path).exists);
}

TEST(ClientUnix, RefusesASocketOthersCouldReachAndLeavesWhatIsInTheWay) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool needsRoot;
    // Prepares the directory `dir`; the socket's path is dir + "/desk.sock"
    // unless `listen` is set.
    std::function<void(const std::string& dir)> setup;
    std::string error{};   // the error line's tail, DIR and PATH replaced
    std::string listen{};  // the -listen value when not the usual one
  };
  Fd live;  // the listener of the "in use" case
  const std::vector<Case> cases = {
      {"a world-writable directory", false, [](const std::string& d) { ::chmod(d.c_str(), 0777); },
       "listen unix PATH: DIR: writable by other users (mode 0777); chmod 700 it"},
      {"a group-writable directory", false, [](const std::string& d) { ::chmod(d.c_str(), 0770); },
       "listen unix PATH: DIR: writable by other users (mode 0770); chmod 700 it"},
      {"a shared directory like /tmp", false, [](const std::string& d) { ::chmod(d.c_str(), 01777); },
       "listen unix PATH: DIR: writable by other users (mode 1777); chmod 700 it"},
      {"a directory of another user", true, [](const std::string& d) { (void)!::chown(d.c_str(), 65534, 65534); },
       "listen unix PATH: DIR: owned by another user (uid 65534)"},
      {"no directory", false, [](const std::string& d) { std::filesystem::remove(d); },
       "listen unix PATH: stat DIR: No such file or directory"},
      {"a file in the way", false, [](const std::string& d) { WriteText(d + "/desk.sock", "keep me"); },
       "listen unix PATH: exists and is not a socket"},
      {"a link in the way", false,
       [](const std::string& d) { std::filesystem::create_symlink(d + "/elsewhere.sock", d + "/desk.sock"); },
       "listen unix PATH: exists and is not a socket"},
      {"another user's socket", true,
       [](const std::string& d) {
         BindUnix(d + "/desk.sock", false);
         (void)!::lchown((d + "/desk.sock").c_str(), 65534, 65534);
       },
       "listen unix PATH: the socket belongs to another user (uid 65534)"},
      {"a socket in use", false, [&live](const std::string& d) { live = BindUnix(d + "/desk.sock", true); },
       "listen unix PATH: Address already in use"},
      {"no path", false, [](const std::string&) {}, "listen unix: missing path", "unix:"},
      {"a path too long", false, [](const std::string&) {},
       "listen unix /" + std::string(120, 'x') + ": path longer than 107 bytes", "unix:/" + std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) {
      std::printf("skipped \"%s\": needs root to give files to another user\n", c.what);
      continue;
    }
    TempDir base, config;
    WriteText(config.file("pairings.json"),
              client::encodePairings({{fixtureID, base::Bytes{1, 2, 3}, "Lab Mac", "vnc"}}));
    const std::string dir = base.file("run");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/desk.sock";
    c.setup(dir);
    const FileState before = StateOf(path);
    const std::string text = before.exists && !before.socket ? ReadText(path) : "";

    Ran r = RunProgram(AgentBinary(), {"client", "-relay", "ws://127.0.0.1:1", "-token", token, "-config",
                                       config.path(), "-listen", c.listen.empty() ? "unix:" + path : c.listen},
                       {}, 20s);
    std::string want = c.error;
    for (auto [from, to] : {std::pair<std::string, std::string>{"PATH", path}, {"DIR", dir}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(" " + want + "\n")) << r.err;
    // Whatever was at the path is still there, untouched.
    const FileState after = StateOf(path);
    EXPECT_EQ(after.exists, before.exists);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.exists && !after.socket ? ReadText(path) : "", text);
    if (live) {
      EXPECT_TRUE(DialUnix(path)) << "the socket in use stopped answering";
      live.reset();
    }
    ::chmod(dir.c_str(), 0700);
  }
}

// setpriv's path, or "" when it is not installed.
TEST(ClientUnix, AnotherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user (setpriv --reuid)";
  const std::string setpriv = Setpriv();
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to run a command as another user";
  auto dialAs = [&](std::optional<uid_t> uid, const std::string& path) {
    std::vector<std::string> args;
    std::string program = UNIX_DIAL_BINARY;
    if (uid) {
      args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups", program};
      program = setpriv;
    }
    args.push_back(path);
    Ran r = RunProgram(program, args, {}, 20s);
    return r.out + r.err;
  };

  // A directory anyone may pass but only its owner may write to: the
  // socket's own mode is what keeps the second user out. A socket of mode
  // 0666 beside it shows that the user does get that far.
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  Fd open = BindUnix(base.file("open.sock"), true);
  ASSERT_TRUE(open);
  ASSERT_EQ(::chmod(base.file("open.sock").c_str(), 0666), 0);
  ASSERT_EQ(dialAs(65534, base.file("open.sock")), "connected\n") << "the second user cannot reach the directory";

  TempDir config;
  WriteText(config.file("pairings.json"), client::encodePairings({{fixtureID, base::Bytes{1, 2, 3}, "Lab Mac", "vnc"}}));
  const std::string path = base.file("desk.sock");
  // A umask of 0 would leave a socket that anyone may connect to: the
  // client sets the socket's mode itself.
  const mode_t mask = ::umask(0);
  Process client(AgentBinary(), {"client", "-relay", "ws://127.0.0.1:1", "-token", token, "-config", config.path(),
                                 "-listen", "unix:" + path});
  ::umask(mask);
  ASSERT_TRUE(client.ErrLine(" to reach Lab Mac", 20s)) << client.Err();
  EXPECT_EQ(dialAs(65534, path), std::string(std::strerror(EACCES)) + "\n");
  // The owner gets in (and meets the relay that is not there).
  EXPECT_EQ(dialAs(std::nullopt, path), "connected\n");
  EXPECT_TRUE(client.ErrLine("connect: ", 10s)) << client.Err();
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(20s), 0) << client.Err();
  EXPECT_EQ(CountLines(client.Err(), "connect: "), 1u) << client.Err();
}

}  // namespace
}  // namespace kestrun::integration
