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
//
// The open-file limit is raised to the hard one (children inherit it). In
// a sanitizer build the memory figures mean little, but a sanitizer report
// of the agent or the relay (a leak at its exit) fails the run.
//
//   build/bench/load_bench
//   build/bench/load_bench -part sessions -sessions 2000
//   build/bench/load_bench -part storm -storm 5000 -rate 500
#include <dirent.h>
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
#include "process.hpp"
#include "testing/await.hpp"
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

long FieldKiB(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); i++) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

long CountFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

Sample Read(pid_t pid) {
  const std::string p = "/proc/" + std::to_string(pid);
  return Sample{FieldKiB(p + "/status", "VmRSS:"), FieldKiB(p + "/smaps_rollup", "Pss:"), CountFds(pid),
                FieldKiB(p + "/status", "Threads:")};
}

// The agent once its resident set stops changing: the same reading for a
// second, or the last one after 20 s.
Sample Settled(pid_t pid) {
  long last = -1;
  int same = 0;
  for (int i = 0; i < 200 && same < 10; i++) {
    long v = integration::RSSKiB(pid).value_or(0);
    same = v == last ? same + 1 : 0;
    last = v;
    std::this_thread::sleep_for(100ms);  // the sampling period
  }
  return Read(pid);
}

// Waits until the agent's descriptors are at most `most` (bounded: 60 s).
long FdsDownTo(pid_t pid, long most) {
  long n = CountFds(pid);
  for (int i = 0; i < 600 && n > most; i++) {
    std::this_thread::sleep_for(100ms);  // the sampling period
    n = CountFds(pid);
  }
  return n;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Waits until the agent has logged `n` session ends.
void WaitEnded(integration::AgentLab& lab, std::size_t n) {
  for (int i = 0; i < 1200; i++) {
    if (integration::CountLines(lab.agent().Err(), " ended after ") >= n) return;
    lab.agent().WaitErr(" ended after ", 100ms, lab.agent().Err().size());
  }
  Fail("the agent logged " + std::to_string(integration::CountLines(lab.agent().Err(), " ended after ")) +
       " session ends, not " + std::to_string(n));
}

// One byte through a session and back (the target's echo mode).
asio::awaitable<bool> Echo(RemotePtr r) {
  char b = 0;
  const std::string req = header('e') + "x";
  co_return !(co_await r->Write(asio::buffer(req))).err && (co_await r->Read(asio::buffer(&b, 1))).n == 1 && b == 'x';
}

// Opens `n` sessions, `lanes` at a time, each echoing one byte.
std::vector<RemotePtr> OpenMany(const integration::AgentLab& lab, const client::Client& phone, std::size_t n,
                                std::size_t lanes) {
  struct Shared {
    std::mutex mu;
    std::vector<RemotePtr> open;
    std::size_t claimed = 0;
    std::size_t wanted = 0;
    std::string failure;
  };
  auto sh = std::make_shared<Shared>();
  sh->wanted = n;
  auto lane = [](std::shared_ptr<Shared> sh, client::Client phone, base::Bytes key) -> asio::awaitable<bool> {
    for (;;) {
      {
        std::lock_guard lock(sh->mu);
        if (sh->claimed >= sh->wanted || !sh->failure.empty()) co_return true;
        sh->claimed++;
      }
      auto r = co_await phone.Open(key);
      bool echoed = r && co_await Echo(*r);
      std::lock_guard lock(sh->mu);
      if (!r || !echoed) {
        sh->failure = r ? "a session did not echo" : r.error().Message();
        co_return false;
      }
      sh->open.push_back(*r);
    }
  };
  std::vector<std::future<std::optional<bool>>> done;
  for (std::size_t i = 0; i < lanes; i++) {
    done.push_back(testing::Start(transport::IoContext().get_executor(), lane(sh, phone, lab.agentKey())));
  }
  for (auto& f : done) testing::Wait(f, std::chrono::seconds(900));
  if (!sh->failure.empty()) Fail("open: " + sh->failure);
  return std::move(sh->open);
}

void CloseAll(std::vector<RemotePtr>& open) {
  std::vector<std::future<std::optional<base::Error>>> closed;
  for (auto& r : open) closed.push_back(testing::Start(r->executor(), r->Close()));
  for (auto& f : closed) testing::Wait(f, std::chrono::seconds(60));
  open.clear();
}

void Row(const char* what, const Sample& s) {
  std::printf("%-14s %10.1f %10.1f %8ld %8ld\n", what, MiB(s.rss), MiB(s.pss), s.fds, s.threads);
}

void Sessions(std::size_t n) {
  integration::AgentLab lab;
  if (!lab.failure().empty()) Fail(lab.failure());
  client::Client phone = lab.NewClient("Bench Phone");
  if (!lab.failure().empty()) Fail(lab.failure());
  const pid_t agent = lab.agent().pid();

  auto warm = OpenMany(lab, phone, 1, 1);
  CloseAll(warm);
  WaitEnded(lab, 1);
  const Sample before = Settled(agent);

  const auto start = Clock::now();
  auto open = OpenMany(lab, phone, n, 16);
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

void StormPart(int total, int rate) {
  integration::AgentLab lab;
  if (!lab.failure().empty()) Fail(lab.failure());
  client::Client phone = lab.NewClient("Bench Phone");
  if (!lab.failure().empty()) Fail(lab.failure());
  const pid_t agent = lab.agent().pid();

  auto warm = OpenMany(lab, phone, 1, 1);
  CloseAll(warm);
  WaitEnded(lab, 1);
  const Sample before = Settled(agent);

  auto st = std::make_shared<Storm>();
  std::atomic<bool> sampling{true};
  std::atomic<long> peakFds{0}, peakThreads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      Sample s = Read(agent);
      peakFds.store(std::max(peakFds.load(), s.fds));
      peakThreads.store(std::max(peakThreads.load(), s.threads));
      std::this_thread::sleep_for(20ms);  // the sampling period
    }
  });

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

  const auto start = Clock::now();
  const auto every = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < total; i++) {
    Send(st, phone.Relay, lab.agentID());
    {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
    next += every;
    std::this_thread::sleep_until(next);  // the storm's rate
  }
  {
    std::unique_lock lock(st->mu);
    st->cv.wait_for(lock, 120s, [&] { return st->done == st->started; });
  }
  const double took = Seconds(Clock::now() - start);
  phoneThread.join();
  sampling.store(false);
  sampler.join();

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
  for (auto& [why, n] : st->refused) std::printf("  %6d  %s\n", n, why.c_str());
  std::printf("agent lines: dropped-set-up %zu, turned-away %zu, refused %zu\n",
              integration::CountLines(err, "dropped session "), integration::CountLines(err, "turned away: "),
              integration::CountLines(err, ": refused: "));
  for (const char* kind : {"dropped session ", "turned away: ", ": refused: "}) {
    for (auto& line : integration::Lines(err)) {
      if (line.find(kind) != std::string::npos) {
        std::printf("  first: %s\n", line.substr(0, 200).c_str());
        break;
      }
    }
  }
  std::printf("agent during the storm: at most %ld fds (%ld before), at most %ld threads (%ld before)\n",
              peakFds.load(), before.fds, peakThreads.load(), before.threads);
  std::printf("%-14s %10s %10s %8s %8s\n", "agent", "RSS MiB", "PSS MiB", "fds", "threads");
  Row("before", before);
  Row("after", after);
  std::printf("after: RSS %+.1f MiB, PSS %+.1f MiB, fds %+ld (waited down to %ld), threads %+ld\n",
              MiB(after.rss - before.rss), MiB(after.pss - before.pss), after.fds - before.fds, fdsAfter,
              after.threads - before.threads);
  std::sort(opens.begin(), opens.end());
  std::printf("paired phone: %zu of 10 sessions opened during the storm", opens.size());
  if (!opens.empty()) {
    std::printf(", open time min %.0f ms, median %.0f ms, max %.0f ms", opens.front(), opens[opens.size() / 2],
                opens.back());
  }
  std::printf("\n");
  if (!phoneFailure.empty()) std::printf("paired phone failure: %s\n", phoneFailure.c_str());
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
  auto* storm = fs.Int("storm", 5000, "silent session requests in the storm");
  auto* rate = fs.Int("rate", 500, "storm requests a second");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*part != "sessions" && *part != "storm" && *part != "both") Fail("-part must be sessions, storm or both");
  if (*sessions < 1 || *sessions > 20000) Fail("-sessions must be between 1 and 20000");
  if (*storm < 10 || *storm > 100000) Fail("-storm must be between 10 and 100000");
  if (*rate < 1 || *rate > 10000) Fail("-rate must be between 1 and 10000");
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
  if (*part != "sessions") StormPart(static_cast<int>(*storm), static_cast<int>(*rate));
  if (reports.load() > 0) Fail(std::to_string(reports.load()) + " sanitizer reports of the agent or the relay");
  return 0;
}
