// session_bench: one remote session through kestrun-relay on loopback
// (an in-process client, `kestrun-agent run` as a child process, a local
// target server), against two references measured in the same run: plain
// loopback TCP straight to the target, and an SSH port forward through a
// throw-away sshd.
//
// Figures: throughput each way (64 MiB), one-byte round trip (30 samples),
// session set-up, and the agent's memory per live idle session (100).
//
//   build/bench/session_bench
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "base/flags.hpp"
#include "bench_util.hpp"
#include "identity/identity.hpp"
#include "lab.hpp"
#include "net.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "session.hpp"
#include "tunnel/pipe.hpp"

namespace kestrun::bench {
namespace {

using integration::Fd;
using integration::Process;
using integration::TempDir;
using integration::Viewer;

// 64 MiB, or 67,108,864 bytes. The same constant sizes the upload, the download request, the
// checks of the received counts and the MiB figure in the closing note, so changing it here keeps
// them in step.
constexpr std::uint64_t bulkSize = 64ull << 20;
constexpr int bulkRuns = 5;
constexpr int roundTrips = 30;
constexpr int setupSamples = 20;
constexpr int idleSessions = 100;

// One connection to the target by one of the paths.
struct Conn {
  // Borrowed from `own` or `viewer`, whichever the connector filled in. The measurements read and
  // write this descriptor without knowing which path is behind it, and must keep the Conn alive
  // while they do.
  int fd = -1;
  Fd own;                          // plain TCP and SSH
  std::unique_ptr<Viewer> viewer;  // Kestrun
};

using Connector = std::function<Conn()>;

struct Path {
  std::string name;
  Connector connect;
};

// ---- the measurements, the same for every path ----

Clock::duration Upload(const Connector& connect) {
  // The connection is made before the clock starts, so set-up time does not count as throughput.
  Conn c = connect();
  std::vector<char> buf(64 * 1024, 'u');
  auto start = Clock::now();
  if (!integration::WriteAll(c.fd, "S")) Fail("upload: write failed");
  for (std::uint64_t left = bulkSize; left > 0;) {
    // With 64 MiB and a 64 KiB buffer this makes 1,024 full writes. The shorter last piece matters
    // only if bulkSize stops being a multiple of the buffer size.
    std::size_t k = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    if (!integration::WriteAll(c.fd, buf.data(), k)) Fail("upload: write failed");
    left -= k;
  }
  // The half-close marks the end of the upload while the read side stays open for the target's
  // count. Without it the wait for the count below would have no end of data to rely on.
  integration::ShutWrite(c.fd);
  std::uint64_t got = 0;
  if (!integration::ReadCount(c.fd, got)) Fail("upload: no count from the target");
  // Stopped only once the target's count is back. A successful write merely means that the local
  // socket took the bytes; much of the data may still sit in buffers along the path.
  auto d = Clock::now() - start;
  if (got != bulkSize) Fail("upload: the target got " + std::to_string(got) + " bytes");
  return d;
}

Clock::duration Download(const Connector& connect) {
  Conn c = connect();
  std::vector<char> buf(64 * 1024);
  auto start = Clock::now();
  if (!integration::WriteAll(c.fd, integration::ZerosRequest(bulkSize))) Fail("download: write failed");
  std::uint64_t got = 0;
  for (;;) {
    // The loop ends at end of stream, not at the expected size, so the time includes the target's
    // close, and both a short and an overlong answer reach the size check below.
    ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail("download: read failed");
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  auto d = Clock::now() - start;
  if (got != bulkSize) Fail("download: got " + std::to_string(got) + " bytes");
  return d;
}

// Expects a connection already switched to echoing by a "P". The echoed byte overwrites `b` and
// its value is not compared. The sum holds one write, the whole path both ways and one blocking
// read.
Clock::duration RoundTrip(int fd) {
  char b = 'x';
  auto t = Clock::now();
  if (!integration::WriteAll(fd, &b, 1) || !integration::ReadFull(fd, &b, 1)) Fail("round trip failed");
  return Clock::now() - t;
}

std::vector<Clock::duration> RoundTrips(const Connector& connect) {
  // One connection serves the warm-up and all samples, so the figures hold neither connection
  // set-up nor the first exchanges on a new path.
  Conn c = connect();
  if (!integration::WriteAll(c.fd, "P")) Fail("round trip: write failed");
  for (int i = 0; i < 5; i++) RoundTrip(c.fd);  // warm-up
  std::vector<Clock::duration> v;
  for (int i = 0; i < roundTrips; i++) v.push_back(RoundTrip(c.fd));
  return v;
}

// Connection start until the first byte from the target is back.
std::vector<Clock::duration> FirstByte(const Connector& connect) {
  std::vector<Clock::duration> v;
  for (int i = 0; i < setupSamples; i++) {
    // Here the clock starts before connecting, unlike in the other measurements. The duration
    // RoundTrip returns is dropped, because the sample runs from this point to the echoed byte. It
    // is taken before `c` goes out of scope, so closing is not counted.
    auto t = Clock::now();
    Conn c = connect();
    if (!integration::WriteAll(c.fd, "P")) Fail("set-up: write failed");
    RoundTrip(c.fd);
    v.push_back(Clock::now() - t);
  }
  return v;
}

// Takes a copy because SpreadOf sorts its input. With five bulk runs this is the third fastest; an
// even count would give the mean of the middle two.
Clock::duration Median(std::vector<Clock::duration> v) { return SpreadOf(std::move(v)).median; }

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  // Pid 0 stands for this program itself.
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the process name in parentheses, which may itself contain spaces or
  // parentheses. Searching for the last ')' finds its real end, so the fields after it can be
  // split on blanks.
  std::size_t close = text.rfind(')');
  // An unreadable file, such as that of a process that is gone, leaves the text empty and ends
  // here with 0.
  if (close == std::string::npos) return 0;
  // Skips the ')' and the blank after it, so the first word read is field 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd field; utime and stime are the
  // 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 150 user and 50 system ticks give 2.0
  // s. Differences smaller than a tick do not show.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Average message size per direction of the relay's sessions that moved
// at least `minBytes`, from its "session ... ended" lines.
void MessageSizes(const std::string& log, std::uint64_t minBytes) {
  // Bytes and messages are summed over the sessions and divided once at the end, so the average is
  // per message and a session with many messages weighs more.
  double upB = 0, upM = 0, downB = 0, downM = 0;
  for (const auto& line : integration::Lines(log)) {
    unsigned long long ub = 0, um = 0, db = 0, dm = 0;
    auto at = line.find(" ended after ");
    if (at == std::string::npos) continue;
    auto colon = line.find(": ", at);
    // A line counts only if all four numbers parse; other lines that happen to contain the marker
    // are passed over.
    if (colon == std::string::npos ||
        std::sscanf(line.c_str() + colon + 2, "%llu bytes in %llu messages to the computer, %llu bytes in %llu", &ub,
                    &um, &db, &dm) != 4) {
      continue;
    }
    // Each direction is judged by itself. An upload session carries 64 MiB one way and a few bytes
    // back, so with a 32 MiB threshold it adds to the first pair of sums only, and the small
    // replies do not drag down the other average.
    if (ub >= minBytes) upB += ub, upM += um;
    if (db >= minBytes) downB += db, downM += dm;
  }
  // Needs a bulk session in both directions; otherwise nothing is printed, which also keeps the
  // divisions away from zero.
  if (upM > 0 && downM > 0) {
    std::printf("  relay messages in bulk sessions: %.1f KiB on average to the computer, %.1f KiB back\n",
                upB / upM / 1024, downB / downM / 1024);
  }
}

// ---- the Kestrun path ----

struct Kestrun {
  // Declared before `client`, so it is built first and destroyed last.
  integration::AgentLab lab;
  tunnel::Client client;
  std::string tls;  // protocol and cipher of the first session

  explicit Kestrun(integration::AgentLabOptions opts) : lab(std::move(opts)) {
    if (!lab.failure().empty()) Fail(lab.failure());
    // NewClient reports trouble through the lab's failure text, hence the second check after the
    // one for the lab's own start.
    client = lab.NewClient("Bench Phone");
    if (!lab.failure().empty()) Fail(lab.failure());
  }

  // Opens a session without attaching a viewer. The set-up measurement in main times this alone,
  // while Connect builds on it.
  base::Result<tunnel::RemotePtr> Open() { return client.OpenBlocking(lab.ctx, lab.agentKey()); }

  Conn Connect() {
    auto remote = Open();
    if (!remote) Fail("open: " + remote.error().Message());
    // Filled by the first session whose remote is a tlsRemote, then left alone. It stays empty for
    // another kind of remote, and main then prints no session line.
    if (tls.empty()) {
      if (auto* t = dynamic_cast<tunnel::tlsRemote*>(remote->get())) tls = t->tc->Version() + " " + t->tc->Cipher();
    }
    Conn c;
    // The viewer puts a local TCP pair in front of the remote, so this path can be driven with the
    // same socket calls as plain TCP. That extra local hop is part of the Kestrun bulk, round-trip
    // and first-byte figures.
    c.viewer = Viewer::Start(lab.ctx, *remote);
    if (!c.viewer) Fail("cannot make a local TCP pair");
    c.fd = c.viewer->fd();
    return c;
  }
};

// ---- the SSH reference ----

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // sshd usually lives in an sbin directory, which an ordinary user's PATH often leaves out.
  dirs += ":/usr/sbin:/sbin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string p = d + "/" + name;
    // Empty PATH entries are skipped. The full path matters for sshd, which refuses to start when
    // it is called by a bare name.
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

bool RunTool(const std::string& path, const std::vector<std::string>& args, std::string& why) {
  Process p(path, args);
  if (!p.started()) {
    why = p.startError();
    return false;
  }
  // No exit status within 30 seconds and a nonzero one are treated alike; `why` is written only on
  // failure.
  auto st = p.Wait(30s);
  if (st && *st == 0) return true;
  why = path + " failed: " + p.Err();
  return false;
}

// Runs an sshd and an ssh client of its own, with keys and configuration in a temporary directory.
// Start has to succeed before port() is of use. When it fails halfway, the processes already
// started stay in the members for the destructor, and main carries on without the SSH column.
class SshForward {
 public:
  // Empty on success, else why the reference is not available.
  std::string Start(std::uint16_t targetPort) {
    std::string keygen = Which("ssh-keygen"), ssh = Which("ssh"), sshd = Which("sshd");
    if (keygen.empty() || ssh.empty() || sshd.empty()) return "ssh, ssh-keygen or sshd not found (openssh-server)";
    std::string why;
    for (const char* k : {"host_key", "user_key"}) {
      if (!RunTool(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file(k)}, why)) return why;
    }
    std::error_code ec;
    // The new user key becomes the one key this sshd accepts, so the login does not touch the
    // user's own authorized_keys.
    std::filesystem::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"), ec);
    if (ec) return "authorized_keys: " + ec.message();
    // sshd started by root insists on its privilege separation directory.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);

    std::string config = dir_.file("sshd_config");
    std::FILE* f = std::fopen(config.c_str(), "w");
    if (!f) return "cannot write " + config;
    // sshd reads these settings in place of the system's file. StrictModes is off because sshd
    // would otherwise check the owner and mode of the key file and the directories above it, and a
    // temporary directory may not pass.
    std::fprintf(f,
                 "ListenAddress 127.0.0.1\n"
                 "HostKey %s\n"
                 "PidFile %s\n"
                 "AuthorizedKeysFile %s\n"
                 "StrictModes no\n"
                 "UsePAM no\n"
                 "PasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\n"
                 "PubkeyAuthentication yes\n"
                 "AllowTcpForwarding yes\n"
                 "PrintMotd no\n"
                 "LogLevel ERROR\n",
                 dir_.file("host_key").c_str(), dir_.file("sshd.pid").c_str(), dir_.file("authorized_keys").c_str());
    std::fclose(f);

    std::uint16_t sshPort = integration::UnusedPort();
    // -D keeps sshd in the foreground, so the Process object holds the real server and can end it.
    // -e sends its log to standard error, where the failure messages below pick it up.
    sshd_ = std::make_unique<Process>(sshd, std::vector<std::string>{"-D", "-e", "-f", config, "-p",
                                                                      std::to_string(sshPort)});
    if (!sshd_->started()) return sshd_->startError();
    // Polls until the port accepts a connection, pausing 20 ms between tries, for about 10 seconds
    // in all.
    for (auto deadline = Clock::now() + 10s; !integration::Dial(sshPort, 1s);) {
      if (Clock::now() > deadline) return "sshd did not start: " + sshd_->Err();
      std::this_thread::sleep_for(20ms);
    }

    // Logs in as the user running the benchmark: an sshd without root rights cannot switch to
    // another account.
    passwd* pw = getpwuid(getuid());
    if (!pw) return "no user name";
    port_ = integration::UnusedPort();
    // -F /dev/null keeps the user's ssh configuration from changing the result, and BatchMode
    // turns a prompt into an error instead of a hang. ExitOnForwardFailure ends ssh if it cannot
    // listen on the local port. -v is needed for the key exchange line that the cipher is read
    // from further down.
    ssh_ = std::make_unique<Process>(
        ssh, std::vector<std::string>{"-v", "-N", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                      "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                      "ExitOnForwardFailure=yes", "-i", dir_.file("user_key"), "-p",
                                      std::to_string(sshPort), "-L",
                                      std::to_string(port_) + ":127.0.0.1:" + std::to_string(targetPort),
                                      std::string(pw->pw_name) + "@127.0.0.1"});
    if (!ssh_->started()) return ssh_->startError();
    // Ready once a byte makes the round trip through the forward.
    for (auto deadline = Clock::now() + 15s;; std::this_thread::sleep_for(50ms)) {
      if (Clock::now() > deadline) return "the forward did not come up: " + ssh_->Err() + sshd_->Err();
      // Connecting proves only that ssh is listening. "P" selects echoing and "x" is the byte to
      // come back, so a reply shows that ssh, sshd and the target all work.
      Fd fd = integration::Dial(port_, 2s);
      char b = 'x';
      if (fd && integration::WriteAll(fd.get(), "Px") && integration::ReadFull(fd.get(), &b, 1)) break;
    }
    if (auto line = ssh_->ErrLine("kex: client->server cipher: ", 1s)) {
      // Skips the 8 characters of "cipher: " and then cuts at the next blank: "cipher: aes256-ctr
      // MAC: ..." leaves "aes256-ctr". If the line does not turn up within a second, the name
      // stays empty and main prints "(default)".
      cipher_ = line->substr(line->find("cipher: ") + 8);
      cipher_ = cipher_.substr(0, cipher_.find(' '));
    }
    return "";
  }

  ~SshForward() {
    ssh_.reset();  // first the client, so that sshd's session ends too
    sshd_.reset();
  }

  std::uint16_t port() const { return port_; }
  const std::string& cipher() const { return cipher_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> sshd_, ssh_;
  std::uint16_t port_ = 0;
  std::string cipher_;
};

// Used for the target itself and for the local end of the SSH forward, so both references run
// through identical client code.
Connector TcpConnector(std::uint16_t port) {
  return [port] {
    Conn c;
    c.own = integration::Dial(port);
    if (!c.own) Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
    c.fd = c.own.get();
    return c;
  };
}

// ---- output ----

struct Figures {
  double upMiBps = 0, downMiBps = 0;
  Spread rtt, firstByte;
  // Tells a path that was measured from one that was skipped, whose other fields are just zeros.
  bool have = false;
};

Figures Measure(const Path& p) {
  Figures f;
  std::vector<Clock::duration> up, down;
  // Uploads and downloads alternate, each on a new connection, so a slow spell of the machine is
  // shared between both directions.
  for (int i = 0; i < bulkRuns; i++) {
    up.push_back(Upload(p.connect));
    down.push_back(Download(p.connect));
  }
  // The rate comes from the median time: a median of 0.05 s for 64 MiB gives 1,280 MiB/s.
  f.upMiBps = MiBps(static_cast<double>(bulkSize), Median(up));
  f.downMiBps = MiBps(static_cast<double>(bulkSize), Median(down));
  f.rtt = SpreadOf(RoundTrips(p.connect));
  f.firstByte = SpreadOf(FirstByte(p.connect));
  f.have = true;
  return f;
}

std::string Ratio(double a, double b) {
  // A zero reference has no ratio and prints as a dash; 3 against 2 prints "1.50x".
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

// `fmt` must hold exactly one conversion for a double, since it formats each value in turn. The
// ratios are Kestrun over the reference, so above 1 is better for throughput and worse for times.
void Row(const char* what, double k, double tcp, double ssh, bool haveSsh, const char* unit, const char* fmt) {
  char kb[32], tb[32], sb[32];
  std::snprintf(kb, sizeof kb, fmt, k);
  std::snprintf(tb, sizeof tb, fmt, tcp);
  if (haveSsh) {
    std::snprintf(sb, sizeof sb, fmt, ssh);
  } else {
    std::snprintf(sb, sizeof sb, "-");
  }
  std::printf("%-34s %10s %10s %10s %-6s %10s %10s\n", what, kb, tb, sb, unit, Ratio(k, tcp).c_str(),
              haveSsh ? Ratio(k, ssh).c_str() : "-");
}

long IdleSessionMemory(Kestrun& k, long& before, long& after) {
  pid_t agent = k.lab.agent().pid();
  // Gives the agent a moment to finish with the sessions of the earlier measurements before the
  // baseline is read.
  std::this_thread::sleep_for(300ms);
  before = integration::RSSKiB(agent).value_or(0);
  // Keeps every session open until the function returns; the second reading has to happen while
  // they are all alive.
  std::vector<Conn> conns;
  for (int i = 0; i < idleSessions; i++) {
    conns.push_back(k.Connect());
    // The session is piping at the agent once a byte made the round trip.
    if (!integration::WriteAll(conns.back().fd, "P")) Fail("idle session: write failed");
    RoundTrip(conns.back().fd);
  }
  std::this_thread::sleep_for(300ms);
  after = integration::RSSKiB(agent).value_or(0);
  return after - before;
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace kestrun::bench;
  base::FlagSet fs("session_bench");
  auto* threads = fs.Int("relay-threads", 0, "kestrun-relay's -threads (0: its default)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  // Has to come before the lab starts its processes, since they inherit the limit.
  RaiseOpenFiles();

  integration::AgentLabOptions opts;
  opts.relayArgs = {"-threads", std::to_string(*threads)};
  // Must exist before the SSH forward, which needs the port of the lab's target, and as the
  // earlier local it also outlives it.
  Kestrun k(opts);
  SshForward ssh;
  std::string sshWhy = ssh.Start(k.lab.target().port());

  std::printf("One session through kestrun-relay (-threads %lld) on loopback (%u hardware threads)\n",
              static_cast<long long>(*threads), std::thread::hardware_concurrency());
  // Client, relay and agent, in that order. The same three are read again right after Measure, and
  // the differences are the CPU time spent on the Kestrun path alone, before the references run.
  double cpu0[3] = {CpuSeconds(0), CpuSeconds(k.lab.relay().proc().pid()), CpuSeconds(k.lab.agent().pid())};
  auto wall0 = Clock::now();
  Figures kf = Measure({"kestrun", [&k] { return k.Connect(); }});
  double wall = Seconds(Clock::now() - wall0);
  double cpu1[3] = {CpuSeconds(0), CpuSeconds(k.lab.relay().proc().pid()), CpuSeconds(k.lab.agent().pid())};
  if (!k.tls.empty()) std::printf("  Kestrun session: %s\n", k.tls.c_str());
  std::printf("  CPU time while measuring Kestrun (%.2f s): this program (client) %.2f s, kestrun-relay %.2f s, "
              "kestrun-agent %.2f s\n",
              wall, cpu1[0] - cpu0[0], cpu1[1] - cpu0[1], cpu1[2] - cpu0[2]);
  // Half the bulk size selects the upload and download sessions and leaves out the round-trip and
  // set-up ones, which move only a few bytes.
  MessageSizes(k.lab.relay().proc().Err(), bulkSize / 2);
  Figures tf = Measure({"tcp", TcpConnector(k.lab.target().port())});
  Figures sf;
  if (sshWhy.empty()) {
    sf = Measure({"ssh", TcpConnector(ssh.port())});
    std::printf("  SSH forward (ssh -N -L through sshd on loopback): cipher %s\n",
                ssh.cipher().empty() ? "(default)" : ssh.cipher().c_str());
  } else {
    std::printf("  SSH reference not available: %s\n", sshWhy.c_str());
  }

  // Open until the greeting, the session set-up proper.
  std::vector<Clock::duration> opens;
  for (int i = 0; i < setupSamples; i++) {
    auto t = Clock::now();
    auto r = k.Open();
    // Taken before the viewer is made, so neither the local TCP pair nor a first echoed byte is
    // included, unlike in the "first byte back" row.
    opens.push_back(Clock::now() - t);
    if (!r) Fail("open: " + r.error().Message());
    // Not piped: end it at once.
    auto v = Viewer::Start(k.lab.ctx, *r);
  }
  Spread open = SpreadOf(opens);

  long before = 0, after = 0;
  // Growth of the agent's resident set in KiB. Divided by the 100 sessions below, a growth of
  // 5,000 KiB would print as 50.0 KiB per session.
  long grown = IdleSessionMemory(k, before, after);

  bool haveSsh = sf.have;
  std::printf("\n%-34s %10s %10s %10s %-6s %10s %10s\n", "", "Kestrun", "TCP", "SSH -L", "", "K/TCP", "K/SSH");
  Row("throughput client to target", kf.upMiBps, tf.upMiBps, sf.upMiBps, haveSsh, "MiB/s", "%.0f");
  Row("throughput target to client", kf.downMiBps, tf.downMiBps, sf.downMiBps, haveSsh, "MiB/s", "%.0f");
  Row("round trip, 1 byte, min", Micros(kf.rtt.min), Micros(tf.rtt.min), Micros(sf.rtt.min), haveSsh, "us", "%.0f");
  Row("round trip, 1 byte, median", Micros(kf.rtt.median), Micros(tf.rtt.median), Micros(sf.rtt.median), haveSsh,
      "us", "%.0f");
  Row("round trip, 1 byte, max", Micros(kf.rtt.max), Micros(tf.rtt.max), Micros(sf.rtt.max), haveSsh, "us", "%.0f");
  Row("first byte back, median", Millis(kf.firstByte.median), Millis(tf.firstByte.median),
      Millis(sf.firstByte.median), haveSsh, "ms", "%.2f");
  std::printf("\nSession set-up, Open until the greeting (%d): min %.2f ms, median %.2f ms, max %.2f ms\n",
              setupSamples, Millis(open.min), Millis(open.median), Millis(open.max));
  std::printf("Agent memory for %d live idle sessions: %ld KiB -> %ld KiB, %.1f KiB per session\n", idleSessions,
              before, after, static_cast<double>(grown) / idleSessions);
  std::printf("(throughput: median of %d runs of %llu MiB; round trip: %d samples; first byte back: %d "
              "connections, from connect or Open to the first echoed byte)\n",
              bulkRuns, static_cast<unsigned long long>(bulkSize >> 20), roundTrips, setupSamples);

  if (haveSsh) {
    // Only reached when SSH was measured, so the divisors are real rates. Both directions must
    // reach 1.5: 1.8x up with 1.4x down counts as missed.
    double up = kf.upMiBps / sf.upMiBps, down = kf.downMiBps / sf.downMiBps;
    std::printf("\nGoal: throughput at least 1.5x the SSH forward both ways: %s (%.2fx, %.2fx)\n",
                up >= 1.5 && down >= 1.5 ? "met" : "missed", up, down);
    std::printf("Goal: median round trip no slower than SSH's: %s (%.0f us vs %.0f us)\n",
                kf.rtt.median <= sf.rtt.median ? "met" : "missed", Micros(kf.rtt.median), Micros(sf.rtt.median));
  }
  std::printf("Goal: set-up under 5 ms: %s (median %.2f ms)\n", open.median < 5ms ? "met" : "missed",
              Millis(open.median));
  return 0;
}
