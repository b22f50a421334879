// bench_vs_ssh: the relay bench's figures through kestrun-relay on loopback
// beside an SSH port forward (ssh -N -L through a throw-away sshd), measured
// in the same run with the same payloads against the same target server
// (the bench's own: random 32 KiB blocks, echo, download, upload with an
// acknowledgement).
//
// The Kestrun side is the bench's code in this process (a fresh agent and
// phone, the session opened and driven exactly as `kestrun-agent bench`
// does), so its figures are not rounded as the command's log lines are; the
// command itself is also run once and its lines shown.
//
//   build/bench/bench_vs_ssh [-mb 64] [-pings 30] [-runs 5]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "bench/bench.hpp"
#include "bench_util.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "pairing/store.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "ssh_lab.hpp"

namespace kestrun::bench {
namespace {

namespace bc = bench;
using integration::Fd;
using std::chrono::nanoseconds;

constexpr char token[] = "bench-vs-ssh";
// Taken only in the runs that measure latency, the first and the last: with -runs 5 each side
// collects 40 set-ups.
constexpr int setupSamples = 20;

// Samples of one side. down and up gain one entry per run; rtt and setup pool the samples of the
// runs that measure latency.
struct Figures {
  std::vector<Clock::duration> down, up, rtt, setup;
};

// Takes a copy because SpreadOf sorts its argument; the caller's samples keep their order. No
// samples give a zero duration.
Clock::duration Median(std::vector<Clock::duration> v) { return SpreadOf(std::move(v)).median; }

// ---- Kestrun: the bench's own pieces ----

struct Kestrun {
  // Declared first and so destroyed last: the relay process outlives the agent and the phone that
  // connect through it.
  integration::RelayProcess relay{{"-token", token}};
  std::shared_ptr<bc::TargetServer> target;
  integration::TempDir dir;
  base::Context ctx = base::Context::Background().child();
  agent::AgentPtr agent;
  client::Client phone;
  std::thread loop;

  // Each step needs the one before: the agent's config takes the relay's URL and the target's
  // address, the invite comes from the agent, and the phone pairs only once the agent is online. A
  // failed step exits the process.
  Kestrun() {
    if (!relay.ok()) Fail(relay.failure());
    auto t = bc::TargetServer::Listen();
    if (!t) Fail(t.error().Message());
    target = *t;
    if (auto e = bc::serveTarget(target)) Fail(e.Message());
    auto id = identity::Generate();
    if (!id) Fail(id.error().Message());
    auto online = std::make_shared<std::promise<void>>();
    // Setting a promise twice throws, so the flag lets only the first OnOnline call through. Both
    // objects are shared because the agent keeps the callback after this constructor has returned.
    auto once = std::make_shared<std::once_flag>();
    auto f = online->get_future();
    agent = std::make_shared<agent::Agent>(agent::Agent::Config{
        .RelayURL = relay.url(),
        .Identity = *id,
        .Devices = std::make_shared<pairing::Store>(dir.file("devices.json")),
        .Name = "bench",
        .Target = target->address(),
        .Proto = "rdp",
        .OnOnline = [online, once] { std::call_once(*once, [&] { online->set_value(); }); },
    });
    auto invite = agent->OpenPairing();
    if (!invite) Fail(invite.error().Message());
    // The thread holds its own copies of the agent pointer and the context, so it does not reach
    // into this object while it runs.
    loop = std::thread([a = agent, c = ctx] { (void)a->Run(c); });
    if (f.wait_for(bc::onlineTimeout) != std::future_status::ready) Fail("agent did not come online");
    auto c = bc::newClient({relay.url(), token});
    if (!c) Fail(c.error().Message());
    phone = *c;
    if (auto r = phone.PairBlocking(ctx, *invite, "bench phone"); r.err) Fail("pairing: " + r.err.Message());
  }
  // The cancel has to come before the join, which would otherwise wait for a Run that was never
  // told to stop. The target closes last, when the agent's loop has ended.
  ~Kestrun() {
    ctx.cancel();
    if (loop.joinable()) loop.join();
    target->Close();
  }
  const base::Bytes& key() const { return agent->Identity->PublicKey(); }

  bc::SessionPtr Open() {
    auto s = bc::open(ctx, phone, key(), bc::header('e'));
    if (!s) Fail("open: " + s.error().Message());
    return std::move(*s);
  }

  // Adds one download and one upload time to f and, when withLatency is set, the set-up and
  // round-trip samples. SshMeasure does the same steps in the same order, so the two sides stay
  // comparable.
  void Measure(Figures& f, std::int64_t n, std::int64_t pings, bool withLatency) {
    auto d = bc::timeDownload(ctx, phone, key(), n);
    if (!d) Fail(d.error().Message());
    f.down.push_back(*d);
    auto u = bc::timeUpload(ctx, phone, key(), n);
    if (!u) Fail(u.error().Message());
    f.up.push_back(*u);
    if (!withLatency) return;
    for (int i = 0; i < setupSamples; i++) {
      auto t0 = Clock::now();
      auto s = Open();
      // The sample is taken while s is still open; closing it at the end of the iteration is not
      // counted.
      f.setup.push_back(Clock::now() - t0);
    }
    // The round trips share one new session, opened before they are timed, so no set-up time gets
    // into them.
    auto s = Open();
    auto v = bc::roundTrips(*s, pings);
    if (!v) Fail("round trips: " + v.error().Message());
    f.rtt.insert(f.rtt.end(), v->begin(), v->end());
  }
};

// ---- SSH: the same payloads over plain TCP through the forward ----

Fd Connect(std::uint16_t port) {
  Fd fd = integration::Dial(port, 60s);
  if (!fd) Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

// The clock starts once the request is written and stops at the end of the stream, so the time
// covers the whole transfer and the target's close.
Clock::duration SshDownload(std::uint16_t port, std::int64_t n) {
  Fd fd = Connect(port);
  if (!integration::WriteAll(fd.get(), bc::header('d', n))) Fail("ssh download: write failed");
  auto t0 = Clock::now();
  std::vector<char> buf(bc::blockSize);
  std::int64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
    // A signal can interrupt recv without any data being lost, so the read is simply repeated. A
    // result of 0 is the peer's orderly end.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail("ssh download: read failed");
    if (r == 0) break;
    got += r;
  }
  auto d = Clock::now() - t0;
  // An early end of stream looks like a normal one to recv; only the byte count tells a cut-off
  // transfer from a complete one.
  if (got != n) Fail("ssh download: got " + std::to_string(got) + " of " + std::to_string(n));
  return d;
}

Clock::duration SshUpload(std::uint16_t port, std::int64_t n) {
  Fd fd = Connect(port);
  if (!integration::WriteAll(fd.get(), bc::header('u', n))) Fail("ssh upload: write failed");
  auto t0 = Clock::now();
  std::vector<char> block(bc::blockSize, 'u');
  for (std::int64_t sent = 0; sent < n;) {
    // Cuts the last write to what is left, so exactly n bytes go out even when n is not a multiple
    // of the block size.
    auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), n - sent));
    if (!integration::WriteAll(fd.get(), block.data(), k)) Fail("ssh upload: write failed");
    sent += static_cast<std::int64_t>(k);
  }
  char ack = 0;
  // A write returns once the local socket has taken the data. Waiting for the target's byte makes
  // the time cover delivery through the forward as well.
  if (!integration::ReadFull(fd.get(), &ack, 1)) Fail("ssh upload: no acknowledgement");
  return Clock::now() - t0;
}

// Times one byte out and back on a connection already in echo mode. Only the byte's arrival is
// checked, not its value.
Clock::duration Echo(int fd) {
  char b = 0;
  auto t0 = Clock::now();
  if (!integration::WriteAll(fd, &b, 1) || !integration::ReadFull(fd, &b, 1)) Fail("ssh round trip failed");
  return Clock::now() - t0;
}

void SshMeasure(Figures& f, std::uint16_t port, std::int64_t n, std::int64_t pings, bool withLatency) {
  f.down.push_back(SshDownload(port, n));
  f.up.push_back(SshUpload(port, n));
  if (!withLatency) return;
  // Set-up: connection until the first byte is back (the channel opens
  // lazily, on the first connection to the forward).
  for (int i = 0; i < setupSamples; i++) {
    auto t0 = Clock::now();
    Fd fd = Connect(port);
    if (!integration::WriteAll(fd.get(), bc::header('e'))) Fail("ssh: write failed");
    // The returned time is dropped: the sample runs from before the connect, and this call only
    // waits for the first byte to come back.
    Echo(fd.get());
    f.setup.push_back(Clock::now() - t0);
  }
  Fd fd = Connect(port);
  if (!integration::WriteAll(fd.get(), bc::header('e'))) Fail("ssh: write failed");
  for (std::int64_t i = 0; i < pings; i++) f.rtt.push_back(Echo(fd.get()));
}

// Decimal megabits, unlike the binary MiB of -mb: 64 MiB is 67108864 bytes, so 0.5 s gives about
// 1074 Mbit/s.
double Mbps(std::int64_t n, Clock::duration d) { return static_cast<double>(n) * 8 / 1e6 / Seconds(d); }

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  using namespace kestrun::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("bench_vs_ssh");
  auto* mb = fs.Int("mb", 64, "MiB to transfer in each direction, each run");
  auto* pings = fs.Int("pings", 30, "round trips to time, each run");
  auto* runs = fs.Int("runs", 5, "runs of each measurement (medians are shown)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  // The upper limit of 4096 MiB makes n 4294967296, which needs the 64-bit type used for it below.
  if (*mb < 1 || *mb > 4096 || *pings < 1 || *pings > 100000 || *runs < 1 || *runs > 100) {
    Fail("-mb 1..4096, -pings 1..100000, -runs 1..100");
  }
  // Has to run before k and ssh are built, since the child processes they start inherit the limit
  // in force at that moment.
  RaiseOpenFiles();
  const std::int64_t n = *mb * 1048576;

  Kestrun k;
  integration::SshLab ssh;
  if (std::string why = ssh.Start(static_cast<std::uint16_t>(
          std::stoi(k.target->address().substr(k.target->address().rfind(':') + 1))),
                                  bc::header('e') + "x");
      !why.empty()) {
    Fail("SSH reference not available: " + why);
  }

  std::printf("kestrun-agent bench through kestrun-relay on loopback (%u hardware threads), once:\n",
              std::thread::hardware_concurrency());
  {
    integration::Process cli(integration::AgentBinary(),
                             {"bench", "-relay", k.relay.url(), "-token", token, "-mb", std::to_string(*mb), "-pings",
                              std::to_string(*pings)});
    auto st = cli.Wait(10min);
    // Printed before the status is checked, so a failed command still shows what it said. These
    // lines are for reading only and do not enter the figures.
    for (const auto& line : integration::Lines(cli.Err())) std::printf("  %s\n", line.c_str());
    if (!st || *st != 0) Fail("kestrun-agent bench failed");
  }

  // Interleaved, so that both paths meet the same machine.
  Figures kf, sf;
  for (std::int64_t i = 0; i < *runs; i++) {
    k.Measure(kf, n, *pings, i == 0 || i == *runs - 1);
    SshMeasure(sf, ssh.directPort(), n, *pings, i == 0 || i == *runs - 1);
  }

  // The ratio is Kestrun over SSH, so 900 against 600 shows 1.50x. Above 1 is better for
  // throughput but worse for times. fmt must hold one conversion for a double; a zero b prints
  // 0.00x instead of dividing.
  auto row = [](const char* what, double a, double b, const char* unit, const char* fmt) {
    char ab[32], bb[32], rb[32];
    std::snprintf(ab, sizeof ab, fmt, a);
    std::snprintf(bb, sizeof bb, fmt, b);
    std::snprintf(rb, sizeof rb, "%.2fx", b > 0 ? a / b : 0);
    std::printf("%-40s %12s %12s %-7s %8s\n", what, ab, bb, unit, rb);
  };
  std::printf("\nSame payloads, same target (%lld MiB each way, median of %lld runs; %lld round trips and %d set-ups "
              "in each of 2 runs); SSH cipher %s\n",
              static_cast<long long>(*mb), static_cast<long long>(*runs), static_cast<long long>(*pings),
              setupSamples, ssh.cipher().empty() ? "(default)" : ssh.cipher().c_str());
  std::printf("%-40s %12s %12s %-7s %8s\n", "", "Kestrun", "SSH -L", "", "K/SSH");
  // Every run moves the same n bytes, so the median is taken over the times and turned into a rate
  // afterwards.
  const double kd = Mbps(n, Median(kf.down)), sd = Mbps(n, Median(sf.down));
  const double ku = Mbps(n, Median(kf.up)), su = Mbps(n, Median(sf.up));
  row("agent -> client (desktop to phone)", kd, sd, "Mbit/s", "%.0f");
  row("client -> agent (phone to desktop)", ku, su, "Mbit/s", "%.0f");
  Spread kr = SpreadOf(kf.rtt), sr = SpreadOf(sf.rtt);
  row("round trip, min", Micros(kr.min), Micros(sr.min), "us", "%.0f");
  row("round trip, median", Micros(kr.median), Micros(sr.median), "us", "%.0f");
  row("round trip, max", Micros(kr.max), Micros(sr.max), "us", "%.0f");
  Spread ks = SpreadOf(kf.setup), ss = SpreadOf(sf.setup);
  row("session set-up, median", Millis(ks.median), Millis(ss.median), "ms", "%.2f");
  row("session set-up, max", Millis(ks.max), Millis(ss.max), "ms", "%.2f");
  std::printf("(Kestrun set-up: Open through the relay, TLS and the greeting, and the header written; SSH: connect to "
              "the forward until the first echoed byte)\n");

  // Both directions have to reach the factor: 1.8x down with 1.4x up is a miss.
  std::printf("\nGoal: throughput at least 1.5x the SSH forward both ways: %s (%.2fx, %.2fx)\n",
              kd >= 1.5 * sd && ku >= 1.5 * su ? "met" : "missed", kd / sd, ku / su);
  std::printf("Goal: median round trip no slower than SSH's: %s (%.0f us vs %.0f us)\n",
              kr.median <= sr.median ? "met" : "missed", Micros(kr.median), Micros(sr.median));
  // Compares the unrounded duration, so a median of 4.999 ms meets the goal although it prints as
  // 5.00.
  std::printf("Goal: session set-up under 5 ms: %s (median %.2f ms)\n", ks.median < 5ms ? "met" : "missed",
              Millis(ks.median));
  // A missed goal is only reported in the output; the exit status is 1 just for runs that end in
  // Fail.
  return 0;
}
