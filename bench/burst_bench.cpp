// burst_bench: the agent's memory around a burst of sessions. kestrun-relay
// and `kestrun-agent run` (child processes) on loopback with a local target
// server; this program plays the phone: it opens -sessions sessions,
// -at-once of them live together, has the target send -kb KiB down each,
// and closes them. It prints the agent's resident set before the burst
// (after one warm-up session), at its peak and once the burst has ended and
// the agent's memory has settled, and whether the agent gave back what the
// burst took (within 32 MiB of before).
//
//   build/bench/burst_bench
//   build/bench/burst_bench -sessions 5000 -at-once 500 -kb 1024
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "base/flags.hpp"
#include "bench_util.hpp"
#include "client/client.hpp"
#include "lab.hpp"
#include "process.hpp"
#include "testing/await.hpp"

namespace kestrun::bench {
namespace {

namespace asio = boost::asio;
using transport::RemotePtr;

// A rise of at most this much over the level before counts as given back.
constexpr long givenBackKiB = 32 * 1024;

// Has the target send `bytes` down the session, reads them to the end and
// closes the session.
asio::awaitable<std::uint64_t> Download(RemotePtr r, std::uint64_t bytes) {
  std::string req = header('d', static_cast<std::int64_t>(bytes));
  transport::IoResult w = co_await r->Write(asio::buffer(req));
  std::uint64_t got = 0;
  if (!w.err) {
    std::vector<char> buf(transport::chunkSize);
    for (;;) {
      transport::IoResult res = co_await r->Read(asio::buffer(buf));
      got += res.n;
      if (res.err) break;
    }
  }
  (void)co_await r->Close();
  co_return got;
}

// The agent's resident set, sampled every 10 ms while it runs; the
// highest seen.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            long v = integration::RSSKiB(pid).value_or(0);
            long cur = peak_.load();
            while (v > cur && !peak_.compare_exchange_weak(cur, v)) {
            }
            std::this_thread::sleep_for(10ms);  // the sampling period
          }
        }) {}
  ~PeakSampler() { Stop(); }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  using namespace kestrun::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("burst_bench");
  auto* sessions = fs.Int("sessions", 1000, "sessions in the burst");
  auto* atOnce = fs.Int("at-once", 1000, "sessions open together");
  auto* kb = fs.Int("kb", 256, "KiB the target sends down each session");
  auto* keep = fs.Int("keep", 1, "sessions open from before the burst until after it, as a phone that stays on");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*sessions < 1 || *sessions > 100000) Fail("-sessions must be between 1 and 100000");
  if (*atOnce < 1 || *atOnce > 5000) Fail("-at-once must be between 1 and 5000");
  if (*kb < 0 || *kb > (1 << 20)) Fail("-kb must be between 0 and 1048576");
  if (*keep < 0 || *keep > 1000) Fail("-keep must be between 0 and 1000");
  RaiseOpenFiles();

  integration::AgentLab lab;
  client::Client phone = BenchPhone(lab);
  const pid_t agent = lab.agent().pid();
  const std::uint64_t bytes = static_cast<std::uint64_t>(*kb) * 1024;

  auto burst = [&](std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      std::size_t wave = std::min(n - done, static_cast<std::size_t>(*atOnce));
      auto open = OpenMany(lab, phone, wave, 16);
      std::vector<std::future<std::optional<std::uint64_t>>> moved;
      for (auto& r : open) moved.push_back(testing::Start(r->executor(), Download(r, bytes)));
      for (auto& f : moved) {
        if (testing::Wait(f, std::chrono::seconds(600)) != bytes) Fail("a session did not bring all its bytes");
      }
      done += wave;
    }
  };

  // One session first, so that what the agent builds once (its TLS
  // settings, each thread's caches) is in the level before; then the
  // sessions that stay open, each past its first bytes.
  burst(1);
  WaitEnded(lab, 1);
  auto kept = OpenMany(lab, phone, static_cast<std::size_t>(*keep), 16);
  for (auto& r : kept) {
    if (!testing::RunOn(r->executor(), Echo(r))) Fail("a kept session did not echo");
  }
  const long before = SettledRSS(agent);

  const auto start = Clock::now();
  PeakSampler sampler(agent);
  burst(static_cast<std::size_t>(*sessions));
  const long peak = std::max(sampler.Stop(), integration::RSSKiB(agent).value_or(0));
  const double took = Seconds(Clock::now() - start);
  WaitEnded(lab, 1 + static_cast<std::size_t>(*sessions));
  const long after = SettledRSS(agent);

  std::printf("%lld sessions, %lld at once, %lld KiB down each, in %.1f s, %lld open throughout (agent pid %d)\n",
              static_cast<long long>(*sessions), static_cast<long long>(*atOnce), static_cast<long long>(*kb), took,
              static_cast<long long>(*keep), agent);
  std::printf("agent RSS before  %8.1f MiB\n", MiB(before));
  std::printf("agent RSS peak    %8.1f MiB\n", MiB(peak));
  std::printf("agent RSS after   %8.1f MiB (%+.1f MiB)\n", MiB(after), MiB(after - before));
  std::printf("goal: after the burst, within %ld MiB of before: %s\n", givenBackKiB / 1024,
              after - before <= givenBackKiB ? "met" : "missed");
  for (auto& r : kept) (void)testing::RunOn(r->executor(), r->Close());
  return 0;
}
