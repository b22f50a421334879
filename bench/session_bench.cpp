// session_bench: one remote session through kestrun-relay on loopback
// (an in-process client, `kestrun-agent run` as a child process, a local
// target server), against three references measured in the same run: plain
// loopback TCP straight to the target, an SSH port forward through a
// throw-away sshd, and SSH through a relay host (ssh -R from the computer's
// side and ssh -L from the viewer's, both to that sshd).
//
// Kestrun is measured twice: with this program reading and writing the
// session as the phone's viewer does, and through a local TCP connection to
// an in-process pipe, as a desktop viewer uses `kestrun-agent client`.
//
// Figures: throughput each way (64 MiB), one-byte round trip (180 samples),
// session set-up and first byte back, the agent's CPU per GiB beside sshd's,
// the agent's memory per live idle session (100) and its CPU while they
// idle; then each performance goal as met or missed. The runs and samples
// of each figure are taken in turns across the paths.
//
//   build/bench/session_bench
//   build/bench/session_bench -only rtt -count 20000              # one figure, for profiling
//   build/bench/session_bench -only down -count 50 -path ssh      # the same for a reference
#include <pwd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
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
#include "ssh_lab.hpp"
#include "test_ca.hpp"
#include "transport/pipe.hpp"

namespace kestrun::bench {
namespace {

using integration::Fd;
using integration::Process;
using integration::TempDir;
using integration::Viewer;

constexpr std::uint64_t bulkSize = 64ull << 20;
constexpr int bulkRuns = 5;
constexpr int roundTripCount = 180;  // in blocks of echoBlock - echoWarmUp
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


// ---- the measurements, the same for every path ----

Clock::duration Upload(const Connector& connect) {
  Conn c = connect();
  std::vector<char> buf(64 * 1024, 'u');
  auto start = Clock::now();
  if (!integration::WriteAll(c.fd, header('u', static_cast<std::int64_t>(bulkSize)))) Fail("upload: write failed");
  for (std::uint64_t left = bulkSize; left > 0;) {
    std::size_t k = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    if (!integration::WriteAll(c.fd, buf.data(), k)) Fail("upload: write failed");
    left -= k;
  }
  integration::ShutWrite(c.fd);
  // The acknowledgement comes once the target has read all of it.
  unsigned char ack = 0;
  if (!integration::ReadFull(c.fd, &ack, 1) || ack != uploadAck) Fail("upload: no acknowledgement from the target");
  return Clock::now() - start;
}

Clock::duration Download(const Connector& connect) {
  Conn c = connect();
  std::vector<char> buf(64 * 1024);
  auto start = Clock::now();
  if (!integration::WriteAll(c.fd, header('d', static_cast<std::int64_t>(bulkSize)))) Fail("download: write failed");
  std::uint64_t got = 0;
  for (;;) {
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

// Round trips come in blocks of this many, the first two of each block
// (the first after another path's turn) not counted.
constexpr int echoBlock = 20;
constexpr int echoWarmUp = 2;

// A connection asking the target to echo: each call of the result makes a
// block of round trips and returns the counted ones.
using EchoBlock = std::function<std::vector<Clock::duration>()>;
EchoBlock Echo(const Connector& connect) {
  auto c = std::make_shared<Conn>(connect());
  if (!integration::WriteAll(c->fd, header('e'))) Fail("round trip: write failed");
  return [c] {
    std::vector<Clock::duration> v;
    for (int i = 0; i < echoBlock; i++) {
      auto d = RoundTrip(c->fd);
      if (i >= echoWarmUp) v.push_back(d);
    }
    return v;
  };
}

// Connection start until the first byte from the target is back.
Clock::duration FirstByte(const Connector& connect) {
  auto t = Clock::now();
  Conn c = connect();
  if (!integration::WriteAll(c.fd, header('e'))) Fail("set-up: write failed");
  RoundTrip(c.fd);
  return Clock::now() - t;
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
  integration::AgentLab lab;
  client::Client client;
  std::string tls;  // protocol and cipher of the first session

  explicit Kestrun(integration::AgentLabOptions opts) : lab(std::move(opts)) {
    if (!lab.failure().empty()) Fail(lab.failure());
    // NewClient reports trouble through the lab's failure text, hence the second check after the
    // one for the lab's own start.
    client = lab.NewClient("Bench Phone");
    if (!lab.failure().empty()) Fail(lab.failure());
  }

  base::Result<transport::RemotePtr> Open() { return client.OpenBlocking(lab.ctx, lab.agentKey()); }

  Conn Connect() {
    auto remote = Open();
    if (!remote) Fail("open: " + remote.error().Message());
    if (tls.empty()) {
      if (auto* t = dynamic_cast<transport::tlsRemote*>(remote->get())) {
        SSL* ssl = t->tc->nativeHandle();
        const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
        tls = t->tc->Version() + " " + t->tc->Cipher() + ", key exchange " + (group ? group : "?");
      }
    }
    Conn c;
    c.viewer = Viewer::Start(lab.ctx, *remote);
    if (!c.viewer) Fail("cannot make a local TCP pair");
    c.fd = c.viewer->fd();
    return c;
  }
};

// ---- the Kestrun path as the phone has it ----
//
// The phone's viewer reads and writes the session itself: no local
// connection between the viewer and the TLS end. These run the same
// measurements that way, on the session's own strand, so the figures hold
// only the session's passes (phone, relay, agent, target and back).

namespace asio = boost::asio;
using transport::RemotePtr;

// A failure inside a session coroutine; RunSession turns it into Fail on
// the main thread (exiting from a runtime thread would join that thread).
[[noreturn]] void Broken(const std::string& what) { throw std::runtime_error(what); }

template <class T>
T RunSession(const RemotePtr& r, asio::awaitable<T> a) {
  try {
    return Run(std::move(a), r->executor());
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

asio::awaitable<bool> SessionWrite(RemotePtr r, const char* p, std::size_t n) {
  transport::IoResult w = co_await r->Write(asio::const_buffer(p, n));
  co_return !w.err && w.n == n;
}

asio::awaitable<bool> SessionReadFull(RemotePtr r, char* p, std::size_t n) {
  while (n > 0) {
    transport::IoResult got = co_await r->Read(asio::mutable_buffer(p, n));
    p += got.n;
    n -= got.n;
    if (n > 0 && got.err) co_return false;
  }
  co_return true;
}

RemotePtr OpenSession(Kestrun& k) {
  auto r = k.Open();
  if (!r) Fail("open: " + r.error().Message());
  return *r;
}

void CloseSession(const RemotePtr& r) {
  RunSession(r, [](RemotePtr r) -> asio::awaitable<int> {
    (void)co_await r->Close();
    co_return 0;
  }(r));
}

Clock::duration SessionUpload(Kestrun& k) {
  RemotePtr r = OpenSession(k);
  auto d = RunSession(
      r, [](RemotePtr r) -> asio::awaitable<Clock::duration> {
        // The phone writes what its viewer gives it, a chunk at a time.
        std::vector<char> buf(transport::chunkSize, 'u');
        auto start = Clock::now();
        const std::string req = header('u', static_cast<std::int64_t>(bulkSize));
        if (!co_await SessionWrite(r, req.data(), req.size())) Broken("upload: write failed");
        for (std::uint64_t left = bulkSize; left > 0;) {
          std::size_t n = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
          if (!co_await SessionWrite(r, buf.data(), n)) Broken("upload: write failed");
          left -= n;
        }
        if (auto e = co_await r->CloseWrite()) Broken("upload: " + e.Message());
        // The acknowledgement comes once the target has read all of it.
        char ack = 0;
        if (!co_await SessionReadFull(r, &ack, 1) || static_cast<unsigned char>(ack) != uploadAck) {
          Broken("upload: no acknowledgement from the target");
        }
        co_return Clock::now() - start;
      }(r));
  CloseSession(r);
  return d;
}

Clock::duration SessionDownload(Kestrun& k) {
  RemotePtr r = OpenSession(k);
  auto d = RunSession(r, [](RemotePtr r) -> asio::awaitable<Clock::duration> {
    std::vector<char> buf(transport::chunkSize);
    auto start = Clock::now();
    std::string req = header('d', static_cast<std::int64_t>(bulkSize));
    if (!co_await SessionWrite(r, req.data(), req.size())) Broken("download: write failed");
    std::uint64_t got = 0;
    for (;;) {
      transport::IoResult res = co_await r->Read(asio::buffer(buf));
      got += res.n;
      if (res.err.Is(base::ErrEOF)) break;
      if (res.err) Broken("download: " + res.err.Message());
    }
    auto d = Clock::now() - start;
    if (got != bulkSize) Broken("download: got " + std::to_string(got) + " bytes");
    co_return d;
  }(r));
  CloseSession(r);
  return d;
}

// `count` round trips through the session in one coroutine on its strand,
// the first `skip` not counted.
std::vector<Clock::duration> SessionRoundTrips(const RemotePtr& r, std::int64_t count, std::int64_t skip) {
  return RunSession(
      r, [](RemotePtr r, std::int64_t count, std::int64_t skip) -> asio::awaitable<std::vector<Clock::duration>> {
        std::vector<Clock::duration> v;
        char b = 'x';
        for (std::int64_t i = 0; i < count; i++) {
          auto t = Clock::now();
          if (!co_await SessionWrite(r, &b, 1) || !co_await SessionReadFull(r, &b, 1)) Broken("round trip failed");
          if (i >= skip) v.push_back(Clock::now() - t);
        }
        co_return v;
      }(r, count, skip));
}

// A session asking the target to echo, as Echo; the session is closed
// with the last copy of the result.
EchoBlock SessionEcho(Kestrun& k) {
  struct Held {
    RemotePtr r;
    ~Held() {
      if (r) CloseSession(r);
    }
  };
  auto h = std::make_shared<Held>();
  h->r = OpenSession(k);
  RunSession(h->r, [](RemotePtr r) -> asio::awaitable<int> {
    if (const std::string e = header('e'); !co_await SessionWrite(r, e.data(), e.size())) {
      Broken("round trip: write failed");
    }
    co_return 0;
  }(h->r));
  return [h] { return SessionRoundTrips(h->r, echoBlock, echoWarmUp); };
}

// Open until the first byte came back, as FirstByte measures a connection.
Clock::duration SessionFirstByte(Kestrun& k) {
  auto t = Clock::now();
  RemotePtr r = OpenSession(k);
  RunSession(r, [](RemotePtr r) -> asio::awaitable<int> {
    char b = 'x';
    const std::string req = header('e') + "x";
    if (!co_await SessionWrite(r, req.data(), req.size()) || !co_await SessionReadFull(r, &b, 1)) {
      Broken("set-up: no echo");
    }
    co_return 0;
  }(r));
  auto d = Clock::now() - t;
  CloseSession(r);
  return d;
}

// ---- the SSH reference (integration::SshLab, ssh_lab.hpp) ----

using integration::SshLab;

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
  double bulkCpu = 0;  // seconds of CPU of the watched processes during the bulk runs
  // Tells a path that was measured from one that was skipped, whose other fields are just zeros.
  bool have = false;
};

// CPU time of `pid` and every process below it, in seconds.
double TreeCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  double sum = CpuSeconds(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) sum += TreeCpuSeconds(static_cast<pid_t>(std::stol(name)));
  }
  return sum;
}

// One way to reach the target, as the measurements see it; `cpu` tells
// the CPU seconds so far of the processes to watch during its bulk runs.
struct Path {
  std::string name;
  std::function<Clock::duration()> upload, download;
  std::function<EchoBlock()> echo;
  std::function<Clock::duration()> firstByte;
  std::function<double()> cpu;
};

// A path whose end here is a socket: plain TCP, SSH, or Kestrun through a
// local viewer connection.
Path SocketPath(std::string name, Connector c, std::function<double()> cpu = {}) {
  return {std::move(name), [c] { return Upload(c); }, [c] { return Download(c); }, [c] { return Echo(c); },
          [c] { return FirstByte(c); }, std::move(cpu)};
}

// Kestrun with this program as the phone, reading and writing the session.
Path PhonePath(Kestrun& k, std::function<double()> cpu) {
  return {"kestrun phone", [&k] { return SessionUpload(k); }, [&k] { return SessionDownload(k); },
          [&k] { return SessionEcho(k); }, [&k] { return SessionFirstByte(k); }, std::move(cpu)};
}

// The figures of every path, measured in turns (one run or sample of each
// path, then the next), so that the machine's changing load falls on all
// of them alike.
std::vector<Figures> Measure(const std::vector<Path>& paths) {
  const std::size_t n = paths.size();
  std::vector<std::vector<Clock::duration>> up(n), down(n), rtt(n), first(n);
  std::vector<Figures> f(n);
  for (int run = 0; run < bulkRuns; run++) {
    for (std::size_t i = 0; i < n; i++) {
      double cpu0 = paths[i].cpu ? paths[i].cpu() : 0;
      up[i].push_back(paths[i].upload());
      down[i].push_back(paths[i].download());
      f[i].bulkCpu += paths[i].cpu ? paths[i].cpu() - cpu0 : 0;
    }
  }
  {
    std::vector<EchoBlock> echo;
    for (const auto& p : paths) echo.push_back(p.echo());
    for (int s = 0; s < roundTripCount; s += echoBlock - echoWarmUp) {
      for (std::size_t i = 0; i < n; i++) {
        auto b = echo[i]();
        rtt[i].insert(rtt[i].end(), b.begin(), b.end());
      }
    }
  }
  for (int s = 0; s < setupSamples; s++) {
    for (std::size_t i = 0; i < n; i++) first[i].push_back(paths[i].firstByte());
  }
  for (std::size_t i = 0; i < n; i++) {
    f[i].upMiBps = MiBps(static_cast<double>(bulkSize), Median(up[i]));
    f[i].downMiBps = MiBps(static_cast<double>(bulkSize), Median(down[i]));
    f[i].rtt = SpreadOf(rtt[i]);
    f[i].firstByte = SpreadOf(first[i]);
    f[i].have = true;
  }
  return f;
}

// CPU seconds per GiB of the bulk runs.
double PerGiB(const Figures& f) { return f.bulkCpu / (2.0 * bulkRuns * static_cast<double>(bulkSize) / (1ull << 30)); }

std::string Ratio(double a, double b) {
  // A zero reference has no ratio and prints as a dash; 3 against 2 prints "1.50x".
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

// One row of the table: Kestrun as the phone has it and through a local
// viewer connection, plain TCP, the SSH forward and SSH through a relay
// host, then both Kestrun figures' ratios to the two SSH references.
void Row(const char* what, const char* unit, const char* fmt, const std::function<double(const Figures&)>& get,
         const Figures& p, const Figures& v, const Figures& t, const Figures& s, const Figures& r) {
  auto cell = [&](const Figures& f) {
    char b[32];
    if (f.have) {
      std::snprintf(b, sizeof b, fmt, get(f));
    } else {
      std::snprintf(b, sizeof b, "-");
    }
    return std::string(b);
  };
  auto ratio = [&](const Figures& k, const Figures& f) {
    return f.have && k.have ? Ratio(get(k), get(f)) : std::string("-");
  };
  std::printf("%-27s %8s %8s %8s %8s %9s %-5s %6s %6s %7s %7s\n", what, cell(p).c_str(), cell(v).c_str(),
              cell(t).c_str(), cell(s).c_str(), cell(r).c_str(), unit, ratio(p, s).c_str(), ratio(v, s).c_str(),
              ratio(p, r).c_str(), ratio(v, r).c_str());
}

struct Idle {
  long before = 0, after = 0;  // agent's RSS, KiB
  double cpu = 0;              // agent's CPU seconds while the sessions sat idle
  double seconds = 2;          // for this long
};

// The agent's memory for idleSessions live sessions, and its CPU time while
// they stay idle (no busy polling: none).
Idle IdleSessions(Kestrun& k) {
  Idle out;
  pid_t agent = k.lab.agent().pid();
  std::this_thread::sleep_for(300ms);
  out.before = integration::RSSKiB(agent).value_or(0);
  std::vector<Conn> conns;
  for (int i = 0; i < idleSessions; i++) {
    conns.push_back(k.Connect());
    // The session is piping at the agent once a byte made the round trip.
    if (!integration::WriteAll(conns.back().fd, header('e'))) Fail("idle session: write failed");
    RoundTrip(conns.back().fd);
  }
  std::this_thread::sleep_for(300ms);
  out.after = integration::RSSKiB(agent).value_or(0);
  double cpu0 = CpuSeconds(agent);
  std::this_thread::sleep_for(std::chrono::duration<double>(out.seconds));
  out.cpu = CpuSeconds(agent) - cpu0;
  return out;
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace kestrun::bench;
  base::FlagSet fs("session_bench");
  auto* threads = fs.Int("relay-threads", 0, "kestrun-relay's -threads (0: its default)");
  auto* only = fs.String("only", "",
                         "only this Kestrun figure, for profiling: up, down, rtt or setup (no references)");
  auto* count = fs.Int("count", 1000, "with -only: transfers, round trips or set-ups to make");
  auto* wss = fs.Bool("wss", false, "the relay serves wss with a throw-away certificate authority (agent and client trust it)");
  auto* path = fs.String("path", "phone",
                         "with -only: phone (this program reads and writes the session), viewer (through a local "
                         "connection), ssh (the SSH forward) or tcp (straight to the target)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!only->empty() && (*count < 1 || *count > 100000000)) Fail("-count must be between 1 and 100000000");
  RaiseOpenFiles();

  integration::AgentLabOptions opts;
  opts.relayArgs = {"-threads", std::to_string(*threads)};
  integration::TempDir certDir;
  if (*wss) {
    integration::TestCerts certs;
    if (auto why = integration::MakeTestCerts(certDir.path(), "IP:127.0.0.1", certs); !why.empty()) Fail(why);
    opts.relayArgs.insert(opts.relayArgs.end(), {"-cert", certs.cert_file, "-key", certs.key_file});
    opts.scheme = "wss";
    // Only the throw-away authority is trusted, here and in the agent.
    opts.agentEnv = {"SSL_CERT_DIR", "SSL_CERT_FILE=" + certs.ca_file};
    setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  Kestrun k(opts);
  if (!only->empty()) {
    bool phone = *path == "phone";
    Connector connect = [&k] { return k.Connect(); };
    SshLab ssh;
    if (*path == "ssh") {
      if (auto why = ssh.Start(k.lab.target().port()); !why.empty()) Fail("ssh: " + why);
      connect = TcpConnector(ssh.directPort());
      std::printf("sshd pid %d\n", ssh.sshdPid());
    } else if (*path == "tcp") {
      connect = TcpConnector(k.lab.target().port());
    } else if (!phone && *path != "viewer") {
      Fail("-path: phone, viewer, ssh or tcp");
    }
    std::printf("agent pid %d, relay pid %d, this program pid %d: %s x %lld, %s\n", k.lab.agent().pid(),
                k.lab.relay().proc().pid(), getpid(), only->c_str(), static_cast<long long>(*count), path->c_str());
    std::vector<Clock::duration> v;
    if (phone && *only == "rtt") {
      // One coroutine for all of them: no hand-over between threads
      // between the round trips, as a profile wants.
      RemotePtr r = OpenSession(k);
      RunSession(r, [](RemotePtr r) -> asio::awaitable<int> {
        if (const std::string e = header('e'); !co_await SessionWrite(r, e.data(), e.size())) {
          Broken("round trip: write failed");
        }
        co_return 0;
      }(r));
      v = SessionRoundTrips(r, *count, 0);
      CloseSession(r);
    } else if (phone && (*only == "up" || *only == "down")) {
      for (std::int64_t i = 0; i < *count; i++) v.push_back(*only == "up" ? SessionUpload(k) : SessionDownload(k));
    } else if (*only == "rtt") {
      Conn c = connect();
      if (!integration::WriteAll(c.fd, header('e'))) Fail("round trip: write failed");
      for (std::int64_t i = 0; i < *count; i++) v.push_back(RoundTrip(c.fd));
    } else if (*only == "setup") {
      for (std::int64_t i = 0; i < *count; i++) {
        auto t = Clock::now();
        auto r = k.Open();
        v.push_back(Clock::now() - t);
        if (!r) Fail("open: " + r.error().Message());
        auto viewer = Viewer::Start(k.lab.ctx, *r);
      }
    } else if (*only == "up" || *only == "down") {
      for (std::int64_t i = 0; i < *count; i++) v.push_back(*only == "up" ? Upload(connect) : Download(connect));
    } else {
      Fail("-only: up, down, rtt or setup");
    }
    Spread s = SpreadOf(v);
    std::printf("min %.1f us, median %.1f us, max %.1f us\n", Micros(s.min), Micros(s.median), Micros(s.max));
    return 0;
  }
  SshLab ssh;
  std::string sshWhy = ssh.Start(k.lab.target().port());
  std::string relayWhy = sshWhy.empty() ? ssh.StartRelayed(k.lab.target().port()) : sshWhy;

  std::printf("One session through kestrun-relay (-threads %lld) on loopback (%u hardware threads)\n",
              static_cast<long long>(*threads), std::thread::hardware_concurrency());
  pid_t agentPid = k.lab.agent().pid();
  auto agentCpu = [agentPid] { return CpuSeconds(agentPid); };
  std::vector<Path> paths = {PhonePath(k, agentCpu),
                             SocketPath("kestrun viewer", [&k] { return k.Connect(); }, agentCpu),
                             SocketPath("tcp", TcpConnector(k.lab.target().port()))};
  if (sshWhy.empty()) {
    // sshd's share of the direct forward: its processes, the ssh clients
    // of the relay row idle meanwhile.
    pid_t sshd = ssh.sshdPid();
    paths.push_back(SocketPath("ssh", TcpConnector(ssh.directPort()), [sshd] { return TreeCpuSeconds(sshd); }));
    if (relayWhy.empty()) paths.push_back(SocketPath("ssh relay", TcpConnector(ssh.relayedPort())));
  }
  std::vector<Figures> all = Measure(paths);
  all.resize(5);
  const Figures &kf = all[0], &vf = all[1], &tf = all[2], &sf = all[3], &rf = all[4];
  if (!k.tls.empty()) std::printf("  Kestrun session: %s\n", k.tls.c_str());
  MessageSizes(k.lab.relay().proc().Err(), bulkSize / 2);
  if (sshWhy.empty()) {
    std::printf("  SSH forward (ssh -N -L through sshd on loopback): cipher %s\n",
                ssh.cipher().empty() ? "(default)" : ssh.cipher().c_str());
  } else {
    std::printf("  SSH reference not available: %s\n", sshWhy.c_str());
  }
  if (relayWhy.empty()) {
    std::printf("  SSH through a relay host (ssh -R from the computer and ssh -L from the viewer, to one sshd)\n");
  } else if (sshWhy.empty()) {
    std::printf("  SSH through a relay host not available: %s\n", relayWhy.c_str());
  }
  std::printf("  Each figure's runs and samples taken in turns across the paths\n");

  // Open until the greeting, the session set-up proper; then from Open's
  // return until a first byte came back through the session.
  std::vector<Clock::duration> opens, afterOpen;
  for (int i = 0; i < setupSamples; i++) {
    auto t = Clock::now();
    auto r = k.Open();
    auto opened = Clock::now();
    opens.push_back(opened - t);
    if (!r) Fail("open: " + r.error().Message());
    auto v = Viewer::Start(k.lab.ctx, *r);
    if (!v) Fail("cannot make a local TCP pair");
    if (!integration::WriteAll(v->fd(), header('e'))) Fail("set-up: write failed");
    RoundTrip(v->fd());
    afterOpen.push_back(Clock::now() - opened);
  }
  Spread open = SpreadOf(opens), firstAfterOpen = SpreadOf(afterOpen);

  Idle idle = IdleSessions(k);
  double perSession = static_cast<double>(idle.after - idle.before) / idleSessions;

  std::printf("\n%-27s %8s %8s %8s %8s %9s %-5s %6s %6s %7s %7s\n", "", "K phone", "K viewer", "TCP", "SSH -L",
              "SSH relay", "", "P/SSH", "V/SSH", "P/relay", "V/relay");
  auto up = [](const Figures& f) { return f.upMiBps; };
  auto down = [](const Figures& f) { return f.downMiBps; };
  Row("throughput client to target", "MiB/s", "%.0f", up, kf, vf, tf, sf, rf);
  Row("throughput target to client", "MiB/s", "%.0f", down, kf, vf, tf, sf, rf);
  Row("round trip, 1 byte, min", "us", "%.0f", [](const Figures& f) { return Micros(f.rtt.min); }, kf, vf, tf, sf, rf);
  Row("round trip, 1 byte, median", "us", "%.0f", [](const Figures& f) { return Micros(f.rtt.median); }, kf, vf, tf,
      sf, rf);
  Row("round trip, 1 byte, max", "us", "%.0f", [](const Figures& f) { return Micros(f.rtt.max); }, kf, vf, tf, sf, rf);
  Row("first byte back, median", "ms", "%.2f", [](const Figures& f) { return Millis(f.firstByte.median); }, kf, vf,
      tf, sf, rf);
  std::printf("(K phone: this program reads and writes the session itself, as the phone's viewer does; K viewer:\n"
              " through a local TCP connection to an in-process pipe, as a desktop viewer reaches `kestrun-agent\n"
              " client`: one more pass each way, as a viewer has to ssh in the SSH rows)\n");
  std::printf("\nSession set-up, Open until the greeting (%d): min %.2f ms, median %.2f ms, max %.2f ms\n",
              setupSamples, Millis(open.min), Millis(open.median), Millis(open.max));
  std::printf("First byte back after Open returned (%d): min %.2f ms, median %.2f ms, max %.2f ms\n", setupSamples,
              Millis(firstAfterOpen.min), Millis(firstAfterOpen.median), Millis(firstAfterOpen.max));
  std::printf("Agent memory for %d live idle sessions: %ld KiB -> %ld KiB, %.1f KiB per session\n", idleSessions,
              idle.before, idle.after, perSession);
  std::printf("Agent CPU per GiB moved in the bulk runs: %.2f s as the phone, %.2f s through the viewer", PerGiB(kf),
              PerGiB(vf));
  if (sf.have) std::printf("; sshd's for the SSH forward: %.2f s", PerGiB(sf));
  std::printf("\n(throughput: median of %d runs of %llu MiB; round trip: %d samples; first byte back: %d "
              "connections, from connect or Open to the first echoed byte)\n",
              bulkRuns, static_cast<unsigned long long>(bulkSize >> 20), roundTripCount, setupSamples);

  std::printf("\n");
  auto goal = [](bool met, const std::string& what) {
    std::printf("Goal: %-70s %s\n", what.c_str(), met ? "met" : "MISSED");
  };
  auto x = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2fx", v);
    return std::string(b);
  };
  auto us = [](Clock::duration d) { return std::to_string(static_cast<long long>(Micros(d) + 0.5)) + " us"; };
  auto ms = [](Clock::duration d) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f ms", Millis(d));
    return std::string(b);
  };
  // The round trip and throughput goals, for the session as the phone has
  // it and then through a local viewer connection.
  for (const auto& [how, f] : {std::pair<const char*, const Figures*>{"phone", &kf}, {"viewer", &vf}}) {
    if (sf.have) {
      goal(f->rtt.median <= sf.rtt.median, std::string(how) + ": round trip median no slower than SSH's (" +
                                               us(f->rtt.median) + " vs " + us(sf.rtt.median) + ", " +
                                               x(Micros(f->rtt.median) / Micros(sf.rtt.median)) + ")");
    }
    if (rf.have) {
      goal(f->rtt.median * 2 <= rf.rtt.median, std::string(how) + ": round trip median at most half SSH relay's (" +
                                                   us(f->rtt.median) + " vs " + us(rf.rtt.median) + ", " +
                                                   x(Micros(f->rtt.median) / Micros(rf.rtt.median)) + ")");
    }
    if (sf.have) {
      double u = f->upMiBps / sf.upMiBps, d = f->downMiBps / sf.downMiBps;
      goal(u >= 1.5 && d >= 1.5,
           std::string(how) + ": throughput at least 1.5x SSH's both ways (" + x(u) + " up, " + x(d) + " down)");
    }
    if (rf.have) {
      double u = f->upMiBps / rf.upMiBps, d = f->downMiBps / rf.downMiBps;
      goal(u >= 2 && d >= 2,
           std::string(how) + ": throughput at least 2x SSH relay's both ways (" + x(u) + " up, " + x(d) + " down)");
    }
  }
  if (sf.have && sf.bulkCpu > 0) {
    char b[96];
    std::snprintf(b, sizeof b, "agent CPU per GiB no higher than sshd's (%.2f s vs %.2f s, %s)", PerGiB(kf),
                  PerGiB(sf), x(PerGiB(kf) / PerGiB(sf)).c_str());
    goal(PerGiB(kf) <= PerGiB(sf), b);
  }
  goal(open.median < 3ms, "set-up under 3 ms (median " + ms(open.median) + ")");
  goal(firstAfterOpen.median < 1ms, "first byte back under 1 ms after Open (median " + ms(firstAfterOpen.median) + ")");
  {
    char b[96];
    std::snprintf(b, sizeof b, "memory per idle session no more than 146 KiB (%.1f KiB)", perSession);
    goal(perSession <= 146, b);
    std::snprintf(b, sizeof b, "an idle agent uses no CPU (%.2f s in %.0f s with %d idle sessions)", idle.cpu,
                  idle.seconds, idleSessions);
    // One clock tick is the resolution of the figure.
    goal(idle.cpu <= 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), b);
  }
  return 0;
}
