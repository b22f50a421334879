// load_bench: the agent under load. kestrun-relay and `kestrun-agent run`
// (child processes) on loopback with a local target server; this program
// plays the phones. Two parts, each on its own relay and agent:
//
// sessions: -sessions paired sessions open together, each past its first
//   bytes (an echo), then all closed. The agent's resident set (VmRSS) and
//   proportional set (Pss of smaps_rollup), descriptors and threads before
//   (after one warm-up session), while they are live and once they have
//   ended and the agent's memory has settled; memory per live session.
// storm: -storm session requests at -rate a second that open their
//   WebSocket, wait for "ready" (the agent has then joined them to the
//   target, which accepts and says nothing until spoken to) and never
//   speak, while a paired phone opens a session every -storm/10 requests.
//   How many the relay answered "ready", how many were refused and why,
//   the agent's descriptors at their highest during the storm (each set-up
//   holds a target connection and a session WebSocket, so bounded set-ups
//   keep it bounded), its drop and turn-away lines, the phone's open times,
//   and memory and descriptors before and after.
// storm with -target never: the same requests at a target that never
//   accepts (a socket listened on whose accept queue is full, so the
//   agent's connections to it wait unanswered until its dial time-out).
//   How they end (the refusals the requests get, the agent's and the
//   relay's lines), the agent's connections to the target waiting at once,
//   its descriptors, threads and memory during and after, what a paired
//   phone gets before, during (a session each tenth, not waiting for the
//   one before) and after the storm, when the target accepts again (a
//   plain echo server on the same socket).
//
// The open-file limit is raised to the hard one (children inherit it). In
// a sanitizer build the memory figures mean little, but a sanitizer report
// of the agent or the relay (a leak at its exit) fails the run.
//
//   build/bench/load_bench
//   build/bench/load_bench -part sessions -sessions 2000
//   build/bench/load_bench -part storm -storm 5000 -rate 500
//   build/bench/load_bench -part storm -target never -storm 5000 -rate 500
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent_lab.hpp"
#include "base/flags.hpp"
#include "bench_util.hpp"
#include "client/client.hpp"
#include "lab.hpp"
#include "net.hpp"
#include "proc_usage.hpp"
#include "process.hpp"
#include "testing/await.hpp"
#include "testing/tcp.hpp"
#include "transport/spawn.hpp"

namespace kestrun::bench {
namespace {

namespace asio = boost::asio;
using transport::RemotePtr;

// What /proc tells of the agent at one moment.
struct Sample {
  long rss = 0, pss = 0;  // KiB
  long fds = 0, threads = 0;
};

Sample Read(pid_t pid) {
  const integration::Usage u = integration::UsageOf(pid);
  return Sample{integration::RSSKiB(pid).value_or(-1), integration::PSSKiB(pid), u.fds, u.threads};
}

// The agent once its resident set has settled (SettledRSS).
Sample Settled(pid_t pid) {
  SettledRSS(pid);
  return Read(pid);
}

long CountFds(pid_t pid) { return integration::UsageOf(pid).fds; }

// Waits until the agent's descriptors are at most `most` (bounded: 60 s).
long FdsDownTo(pid_t pid, long most) {
  long n = CountFds(pid);
  for (int i = 0; i < 600 && n > most; i++) {
    std::this_thread::sleep_for(100ms);  // the sampling period
    n = CountFds(pid);
  }
  return n;
}

void Row(const char* what, const Sample& s) {
  std::printf("%-14s %10.1f %10.1f %8ld %8ld\n", what, MiB(s.rss), MiB(s.pss), s.fds, s.threads);
}

// An agent with a warm-up session (opened, one byte echoed, closed)
// behind it, settled.
Sample WarmedUp(integration::AgentLab& lab, const client::Client& phone) {
  auto warm = OpenMany(lab, phone, 1, 1, true);
  CloseAll(warm);
  WaitEnded(lab, 1);
  return Settled(lab.agent().pid());
}

void Sessions(std::size_t n) {
  integration::AgentLab lab;
  client::Client phone = BenchPhone(lab);
  const pid_t agent = lab.agent().pid();

  const Sample before = WarmedUp(lab, phone);

  const auto start = Clock::now();
  auto open = OpenMany(lab, phone, n, 16, true);
  const double took = Seconds(Clock::now() - start);
  const Sample live = Settled(agent);
  CloseAll(open);
  WaitEnded(lab, 1 + n);
  FdsDownTo(agent, before.fds);
  const Sample after = Settled(agent);

  std::printf("sessions: %zu paired sessions live together through one agent (pid %d), opened in %.1f s\n", n,
              agent, took);
  std::printf("%-14s %10s %10s %8s %8s\n", "agent", "RSS MiB", "PSS MiB", "fds", "threads");
  Row("before", before);
  Row("all live", live);
  Row("after", after);
  std::printf("per live session: RSS %.1f KiB, PSS %.1f KiB, %.2f fds\n",
              static_cast<double>(live.rss - before.rss) / static_cast<double>(n),
              static_cast<double>(live.pss - before.pss) / static_cast<double>(n),
              static_cast<double>(live.fds - before.fds) / static_cast<double>(n));
  std::printf("after they ended: RSS %+.1f MiB, PSS %+.1f MiB, fds %+ld, threads %+ld against before\n",
              MiB(after.rss - before.rss), MiB(after.pss - before.pss), after.fds - before.fds,
              after.threads - before.threads);
}

// Silent session requests; each held until the storm is over (or dropped
// by the relay or the agent, which this program does not notice).
struct Storm {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<transport::WsConnPtr> held;
  std::map<std::string, int> refused;  // by error text
  int started = 0, ready = 0, done = 0;
  int closedByFar = 0;  // ready connections the relay closed before the storm ended
  bool ending = false;  // this program drops what is held
};

// Reads a held connection until it ends; counts an end this program did
// not cause.
asio::awaitable<void> Watch(std::shared_ptr<Storm> st, transport::WsConnPtr ws) {
  std::string msg;
  for (int i = 0; i < 1000; i++) {
    if (!co_await ws->Read(msg, 4096)) break;
  }
  std::lock_guard lock(st->mu);
  if (!st->ending) ++st->closedByFar;
}

void Send(std::shared_ptr<Storm> st, const client::Relay& relay, const std::string& agentID) {
  {
    std::lock_guard lock(st->mu);
    ++st->started;
  }
  asio::co_spawn(transport::IoContext(), transport::asOptional(client::Connect(relay, "connect", agentID)),
                 [st](std::exception_ptr, std::optional<base::Result<transport::WsConnPtr>> r) {
                   std::lock_guard lock(st->mu);
                   if (r && *r) {
                     st->held.push_back(**r);
                     ++st->ready;
                     asio::co_spawn((**r)->executor(), Watch(st, **r), asio::detached);
                   } else {
                     std::string why = r ? r->error().Message() : "canceled";
                     if (why.size() > 90) why = why.substr(0, 90) + "...";
                     ++st->refused[why];
                   }
                   ++st->done;
                   st->cv.notify_all();
                 });
}

// The agent before and after a storm, and the difference.
void BeforeAndAfter(const Sample& before, const Sample& after, long fdsAfter) {
  std::printf("%-14s %10s %10s %8s %8s\n", "agent", "RSS MiB", "PSS MiB", "fds", "threads");
  Row("before", before);
  Row("after", after);
  std::printf("after: RSS %+.1f MiB, PSS %+.1f MiB, fds %+ld (waited down to %ld), threads %+ld\n",
              MiB(after.rss - before.rss), MiB(after.pss - before.pss), after.fds - before.fds, fdsAfter,
              after.threads - before.threads);
}

// The agent's readings at their highest while the storm lasts, every
// 20 ms; with a target port, also the agent's connections to it still
// waiting for the target's answer (SYN_SENT in /proc/net/tcp).
class PeakSampler {
 public:
  PeakSampler(pid_t pid, std::uint16_t targetPort)
      : thread_([this, pid, targetPort] {
          while (!stop_.load()) {
            Sample s = Read(pid);
            fds_ = std::max(fds_, s.fds);
            threads_ = std::max(threads_, s.threads);
            rss_ = std::max(rss_, s.rss);
            if (targetPort != 0) dials_ = std::max(dials_, Connecting(targetPort));
            std::this_thread::sleep_for(20ms);  // the sampling period
          }
        }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Read once Stop() has returned.
  long fds() const { return fds_; }
  long threads() const { return threads_; }
  long rss() const { return rss_; }
  long dials() const { return dials_; }

  // Connections to 127.0.0.1:port in SYN_SENT (a bounded read of the
  // table).
  static long Connecting(std::uint16_t port) {
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line, sl, local, remote, state;
    long n = 0;
    for (int i = 0; i < 1000000 && std::getline(in, line); i++) {
      // "sl local_address rem_address st ...", the state in hex.
      std::istringstream fields(line);
      if (fields >> sl >> local >> remote >> state && remote == want && state == "02") n++;
    }
    return n;
  }

 private:
  std::atomic<bool> stop_{false};
  long fds_ = 0, threads_ = 0, rss_ = 0, dials_ = 0;
  std::thread thread_;
};

// Sends `total` storm requests at `rate` a second; `each(k)` runs each
// time the k-th tenth of them (k = 1..10) has been sent. Returns once
// every request has its answer (bounded: 120 s after the last), with the
// seconds the sending took.
template <class Each>
double RunStorm(const std::shared_ptr<Storm>& st, const client::Client& phone, const std::string& agentID, int total,
                int rate, Each each) {
  const auto start = Clock::now();
  const auto every = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  int tenth = 1;
  for (int i = 0; i < total; i++) {
    Send(st, phone.Relay, agentID);
    {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
    while (tenth <= 10 && i + 1 >= total * tenth / 10) each(tenth++);
    next += every;
    std::this_thread::sleep_until(next);  // the storm's rate
  }
  const double took = Seconds(Clock::now() - start);
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, 120s, [&] { return st->done == st->started; });
  return took;
}

void PrintRefusals(const std::map<std::string, int>& refused) {
  for (auto& [why, n] : refused) std::printf("  %6d  %s\n", n, why.c_str());
}

// The first line of `log` that holds `kind`, cut to 200 bytes.
void PrintFirst(const std::string& log, const char* kind) {
  for (auto& line : integration::Lines(log)) {
    if (line.find(kind) != std::string::npos) {
      std::printf("  first: %s\n", line.substr(0, 200).c_str());
      return;
    }
  }
}

void PrintOpenTimes(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf(", open time min %.0f ms, median %.0f ms, max %.0f ms", ms.front(), ms[ms.size() / 2], ms.back());
}

void StormPart(int total, int rate) {
  integration::AgentLab lab;
  client::Client phone = BenchPhone(lab);
  const pid_t agent = lab.agent().pid();
  const Sample before = WarmedUp(lab, phone);

  auto st = std::make_shared<Storm>();
  PeakSampler peak(agent, 0);

  // The phone: a session (opened, one byte echoed, closed) each time the
  // storm has sent a tenth more.
  std::vector<double> opens;
  std::string phoneFailure;
  std::thread phoneThread([&] {
    for (int k = 1; k <= 10; k++) {
      {
        std::unique_lock lock(st->mu);
        if (!st->cv.wait_for(lock, 600s, [&] { return st->started >= total * k / 10; })) break;
      }
      const auto t0 = Clock::now();
      auto r = Run(phone.Open(lab.agentKey()));
      const double ms = Millis(Clock::now() - t0);
      if (!r) {
        phoneFailure = r.error().Message();
        continue;
      }
      auto ep = (*r)->executor();
      if (!testing::RunOn(ep, Echo(*r))) phoneFailure = "a phone session did not echo";
      (void)testing::RunOn(ep, (*r)->Close());
      opens.push_back(ms);
    }
  });

  const double took = RunStorm(st, phone, lab.agentID(), total, rate, [](int) {});
  phoneThread.join();
  peak.Stop();

  // The storm ends: every held connection is dropped.
  int closedByFar = 0, stillHeld = 0;
  {
    std::lock_guard lock(st->mu);
    st->ending = true;
    closedByFar = st->closedByFar;
    stillHeld = st->ready - closedByFar;
    for (auto& ws : st->held) ws->DropAsync();
    st->held.clear();
  }
  const long fdsAfter = FdsDownTo(agent, before.fds);
  const Sample after = Settled(agent);
  const std::string err = lab.agent().Err();

  std::printf("storm: %d silent session requests at %d/s (sent in %.1f s) through one agent (pid %d)\n", total, rate,
              took, agent);
  std::printf("answered ready %d (then closed by the relay %d, still open at the end %d), refused %d\n", st->ready,
              closedByFar, stillHeld, st->done - st->ready);
  PrintRefusals(st->refused);
  std::printf("agent lines: dropped-set-up %zu, turned-away %zu, refused %zu\n",
              integration::CountLines(err, "dropped session "), integration::CountLines(err, "turned away: "),
              integration::CountLines(err, ": refused: "));
  for (const char* kind : {"dropped session ", "turned away: ", ": refused: "}) PrintFirst(err, kind);
  std::printf("agent during the storm: at most %ld fds (%ld before), at most %ld threads (%ld before)\n", peak.fds(),
              before.fds, peak.threads(), before.threads);
  BeforeAndAfter(before, after, fdsAfter);
  std::printf("paired phone: %zu of 10 sessions opened during the storm", opens.size());
  PrintOpenTimes(opens);
  std::printf("\n");
  if (!phoneFailure.empty()) std::printf("paired phone failure: %s\n", phoneFailure.c_str());
}

// One byte through a session to a plain echo server and back.
asio::awaitable<bool> RawEcho(RemotePtr r) {
  char b = 0;
  co_return !(co_await r->Write(asio::buffer("x", 1))).err && (co_await r->Read(asio::buffer(&b, 1))).n == 1 &&
      b == 'x';
}

// What one phone session came to: its answer's time and, when refused,
// the refusal.
struct Attempt {
  double ms = 0;
  std::string refusal;  // empty: opened
};

asio::awaitable<Attempt> TryOpen(client::Client phone, base::Bytes key) {
  const auto t0 = Clock::now();
  auto r = co_await phone.Open(key);
  Attempt a{Millis(Clock::now() - t0), r ? "" : r.error().Message()};
  if (r) (void)co_await (*r)->Close();
  co_return a;
}

void PrintAttempts(const char* what, const std::vector<Attempt>& attempts) {
  std::map<std::string, std::vector<double>> by;
  for (const auto& a : attempts) by[a.refusal.empty() ? "opened" : a.refusal].push_back(a.ms);
  std::printf("%s: %zu sessions\n", what, attempts.size());
  for (auto& [why, ms] : by) {
    std::printf("  %3zu  %s", ms.size(), why.c_str());
    PrintOpenTimes(ms);
    std::printf("\n");
  }
}

// The storm at a target that never accepts (a DeafListener): the agent's
// connections to it wait unanswered until its dial time-out.
void DeafStormPart(int total, int rate) {
  testing::DeafListener deaf;
  if (!deaf.full()) Fail("the target's accept queue could not be filled");
  integration::AgentLabOptions opts;
  opts.target = deaf.address();
  integration::AgentLab lab(opts);
  client::Client phone = BenchPhone(lab);
  const pid_t agent = lab.agent().pid();

  // Before the storm: the phone alone, which the agent cannot serve either.
  std::vector<Attempt> alone{testing::RunOn(transport::IoContext().get_executor(), TryOpen(phone, lab.agentKey()))};
  const Sample before = Settled(agent);
  const std::size_t linesBefore = integration::Lines(lab.agent().Err()).size();
  const std::size_t relayLinesBefore = integration::Lines(lab.relay().proc().Err()).size();

  auto st = std::make_shared<Storm>();
  PeakSampler peak(agent, deaf.port());
  // The phone: a session each time a tenth of the storm has been sent,
  // not waiting for the one before (each waits for the dial time-out).
  std::vector<std::future<std::optional<Attempt>>> phoneTries;
  const double took = RunStorm(st, phone, lab.agentID(), total, rate, [&](int) {
    phoneTries.push_back(testing::Start(transport::IoContext().get_executor(), TryOpen(phone, lab.agentKey())));
  });
  std::vector<Attempt> during;
  for (auto& f : phoneTries) {
    during.push_back(testing::Wait(f, std::chrono::seconds(120)));
  }
  peak.Stop();
  const long fdsAfter = FdsDownTo(agent, before.fds);
  const Sample after = Settled(agent);
  const std::string err = lab.agent().Err();
  const std::string relayErr = lab.relay().proc().Err();
  const auto lines = integration::Lines(err);
  const auto relayLines = integration::Lines(relayErr);

  // The target accepts again (a plain echo server on the same socket).
  testing::TcpServer echo(deaf.Release(), testing::Echo);
  std::vector<Attempt> later;
  bool echoed = false;
  {
    const auto t0 = Clock::now();
    auto r = Run(phone.Open(lab.agentKey()));
    Attempt a{Millis(Clock::now() - t0), r ? "" : r.error().Message()};
    if (r) {
      auto ep = (*r)->executor();
      echoed = testing::RunOn(ep, RawEcho(*r));
      (void)testing::RunOn(ep, (*r)->Close());
    }
    later.push_back(a);
  }

  std::printf("storm: %d session requests at %d/s (sent in %.1f s) through one agent (pid %d) to a target that "
              "never accepts (%s)\n",
              total, rate, took, agent, deaf.address().c_str());
  std::printf("answered ready %d, refused %d, unanswered %d\n", st->ready, st->done - st->ready,
              st->started - st->done);
  PrintRefusals(st->refused);
  std::printf("agent lines during the storm: %zu in all; cannot-reach %zu, dropped-set-up %zu, turned-away %zu\n",
              lines.size() - linesBefore, integration::CountLines(err, ": cannot reach "),
              integration::CountLines(err, "dropped session "), integration::CountLines(err, "turned away: "));
  for (const char* kind : {": cannot reach ", "dropped session ", "turned away: "}) PrintFirst(err, kind);
  std::printf("relay lines during the storm: %zu in all; rejected-by-the-computer %zu, not-answered %zu\n",
              relayLines.size() - relayLinesBefore, integration::CountLines(relayErr, ": rejected by the computer: "),
              integration::CountLines(relayErr, ": the computer did not answer within "));
  std::map<std::string, int> relayReasons;
  for (const auto& l : relayLines) {
    if (auto at = l.find(": rejected by the computer: "); at != std::string::npos) ++relayReasons[l.substr(at + 2)];
  }
  PrintRefusals(relayReasons);
  std::printf("agent during the storm: at most %ld connections to the target waiting, %ld fds (%ld before), %ld "
              "threads (%ld before), RSS %.1f MiB (%.1f before)\n",
              peak.dials(), peak.fds(), before.fds, peak.threads(), before.threads, MiB(peak.rss()), MiB(before.rss));
  BeforeAndAfter(before, after, fdsAfter);
  PrintAttempts("paired phone before the storm", alone);
  PrintAttempts("paired phone during the storm (one each tenth)", during);
  PrintAttempts("paired phone after the storm, the target accepting", later);
  std::printf("  its byte %s\n", echoed ? "came back" : "did not come back");
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  using namespace kestrun::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("load_bench");
  auto* part = fs.String("part", "both", "sessions, storm or both");
  auto* sessions = fs.Int("sessions", 1000, "paired sessions live together");
  auto* storm = fs.Int("storm", 5000, "session requests in the storm");
  auto* rate = fs.Int("rate", 500, "storm requests a second");
  auto* target = fs.String("target", "silent",
                           "the storm's target: silent (accepts, says nothing) or never (never accepts)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*part != "sessions" && *part != "storm" && *part != "both") Fail("-part must be sessions, storm or both");
  if (*sessions < 1 || *sessions > 20000) Fail("-sessions must be between 1 and 20000");
  if (*storm < 10 || *storm > 100000) Fail("-storm must be between 10 and 100000");
  if (*rate < 1 || *rate > 10000) Fail("-rate must be between 1 and 10000");
  if (*target != "silent" && *target != "never") Fail("-target must be silent or never");
  // In a sanitizer build, a report of the agent or the relay (a leak found
  // at its exit, say) is printed and fails the run.
  static std::atomic<int> reports{0};
  integration::SetReportHook([](const std::string& program, const std::string& report) {
    ++reports;
    std::fprintf(stderr, "load_bench: %s reported:\n%s\n", program.c_str(), report.c_str());
  });
  const rlim_t files = RaiseOpenFiles();
  std::printf("open-file limit raised to %llu\n", static_cast<unsigned long long>(files));
  if (*part != "storm") Sessions(static_cast<std::size_t>(*sessions));
  if (*part != "sessions") {
    if (*target == "never") {
      DeafStormPart(static_cast<int>(*storm), static_cast<int>(*rate));
    } else {
      StormPart(static_cast<int>(*storm), static_cast<int>(*rate));
    }
  }
  if (reports.load() > 0) Fail(std::to_string(reports.load()) + " sanitizer reports of the agent or the relay");
  return 0;
}
