// control_bench: the agent's control socket under load. `kestrun-agent run`
// (a child process, with kestrun-relay and a local target server, as in the
// integration tests) answers "status" requests from 32 concurrent clients
// while one remote session streams bytes to the target as fast as it can.
//
// Figures: the latency of each request (connect, request, answer, close),
// p50 / p99 / max over each round of 10,000 requests, and the session's
// throughput during the rounds against equally long windows without
// requests just before them.
//
//   build/bench/control_bench [-requests 10000] [-clients 32] [-rounds 5]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "base/flags.hpp"
#include "bench_util.hpp"
#include "control/address.hpp"
#include "control/client.hpp"
#include "net.hpp"
#include "session.hpp"

namespace kestrun::bench {
namespace {

struct Round {
  std::vector<Clock::duration> latencies;
  Clock::duration took{};
  int failures = 0;
  std::string firstFailure;
};

// `requests` status calls spread over `clients` threads, each one new
// connection, as the commands and the app make them.
Round StatusRound(const std::string& addr, int requests, int clients) {
  Round r;
  std::vector<std::vector<Clock::duration>> per(clients);
  std::atomic<int> next{0}, failures{0};
  std::mutex mu;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const base::Context ctx = base::Context::Background();
      while (next.fetch_add(1) < requests) {
        auto t = Clock::now();
        auto res = control::Call(ctx, addr, {.Op = "status", .Device = ""});
        auto d = Clock::now() - t;
        if (res.err || !res.response.Status) {
          if (failures.fetch_add(1) == 0) {
            std::lock_guard lock(mu);
            r.firstFailure = res.err ? res.err.Message() : "no status in the answer";
          }
          continue;
        }
        per[c].push_back(d);
      }
    });
  }
  for (auto& t : threads) t.join();
  r.took = Clock::now() - start;
  r.failures = failures.load();
  for (auto& v : per) r.latencies.insert(r.latencies.end(), v.begin(), v.end());
  std::sort(r.latencies.begin(), r.latencies.end());
  return r;
}

Clock::duration Percentile(const std::vector<Clock::duration>& sorted, double p) {
  if (sorted.empty()) return {};
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Streams bytes into the target's discard mode until stopped, counting what
// the session has taken (its buffers hold far less than a window's worth).
class Stream {
 public:
  Stream(integration::AgentLab& lab, const client::Client& phone) {
    auto v = lab.Open(phone);
    if (!v) Fail("open: " + v.error().Message());
    viewer_ = std::move(*v);
    // An upload that never ends: the target reads and drops it all.
    if (!integration::WriteAll(viewer_->fd(), header('u', std::numeric_limits<std::int64_t>::max()))) {
      Fail("stream: write failed");
    }
    thread_ = std::thread([this] {
      std::vector<char> buf(64 * 1024, 's');
      while (!stop_.load()) {
        if (!integration::WriteAll(viewer_->fd(), buf.data(), buf.size())) {
          failed_ = true;
          return;
        }
        sent_ += static_cast<std::int64_t>(buf.size());
      }
    });
  }
  ~Stream() {
    stop_ = true;
    integration::ShutWrite(viewer_->fd());
    thread_.join();
    viewer_->Finish(std::chrono::seconds(10));
  }
  std::int64_t received() const { return sent_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  std::unique_ptr<integration::Viewer> viewer_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<std::int64_t> sent_{0};
  std::thread thread_;
};

// MiB/s arriving at the target during `d`.
double Rate(const Stream& s, Clock::duration d) {
  auto b0 = s.received();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(d);
  return MiBps(static_cast<double>(s.received() - b0), Clock::now() - t0);
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  using namespace kestrun::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("control_bench");
  auto* requests = fs.Int("requests", 10000, "status requests per round");
  auto* clients = fs.Int("clients", 32, "concurrent clients");
  auto* rounds = fs.Int("rounds", 5, "rounds, each after a window without requests");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  RaiseOpenFiles();

  integration::AgentLab lab;
  if (!lab.failure().empty()) Fail(lab.failure());
  auto phone = lab.NewClient("Bench Phone");
  if (!lab.failure().empty()) Fail(lab.failure());
  const std::string addr = control::Address(lab.dir().path());

  // Warm-up: the first answer probes the target and fills its cache.
  StatusRound(addr, 200, 4);

  std::printf("\"status\" over the control socket of kestrun-agent run, %lld clients, %lld requests per round, "
              "one session streaming to the target meanwhile (%u hardware threads)\n\n",
              static_cast<long long>(*clients), static_cast<long long>(*requests),
              std::thread::hardware_concurrency());
  std::printf("%-6s %10s %10s %10s %10s %8s %14s %14s %8s\n", "round", "p50 ms", "p99 ms", "max ms", "req/s",
              "failed", "idle MiB/s", "loaded MiB/s", "change");

  std::vector<Clock::duration> all;
  std::vector<double> idle, loaded;
  {
    Stream s(lab, phone);
    std::this_thread::sleep_for(500ms);  // past the session's start
    Clock::duration lastTook = 1s;
    for (long long i = 0; i < *rounds; ++i) {
      // Without requests, for as long as the last round took.
      double idleRate = Rate(s, std::max<Clock::duration>(lastTook, 300ms));
      auto b0 = s.received();
      Round r = StatusRound(addr, static_cast<int>(*requests), static_cast<int>(*clients));
      double loadedRate = MiBps(static_cast<double>(s.received() - b0), r.took);
      lastTook = r.took;
      if (r.failures > 0) std::fprintf(stderr, "round %lld: %d failed, first: %s\n", i + 1, r.failures, r.firstFailure.c_str());
      std::printf("%-6lld %10.3f %10.3f %10.3f %10.0f %8d %14.0f %14.0f %+7.1f%%\n", i + 1,
                  Millis(Percentile(r.latencies, 0.50)), Millis(Percentile(r.latencies, 0.99)),
                  Millis(r.latencies.empty() ? Clock::duration{} : r.latencies.back()),
                  static_cast<double>(r.latencies.size()) / Seconds(r.took), r.failures, idleRate, loadedRate,
                  (loadedRate / idleRate - 1) * 100);
      all.insert(all.end(), r.latencies.begin(), r.latencies.end());
      idle.push_back(idleRate);
      loaded.push_back(loadedRate);
    }
    if (s.failed()) Fail("the session's stream failed");
  }
  std::sort(all.begin(), all.end());
  std::sort(idle.begin(), idle.end());
  std::sort(loaded.begin(), loaded.end());
  double idleMedian = idle[idle.size() / 2], loadedMedian = loaded[loaded.size() / 2];
  Clock::duration p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
  std::printf("\nAll rounds: p50 %.3f ms, p99 %.3f ms over %zu requests; session throughput median %.0f MiB/s "
              "without requests, %.0f MiB/s with them (%+.1f%%)\n",
              Millis(p50), Millis(p99), all.size(), idleMedian, loadedMedian, (loadedMedian / idleMedian - 1) * 100);
  std::printf("Goal: p99 under 2 ms: %s (%.3f ms)\n", p99 < 2ms ? "met" : "missed", Millis(p99));
  std::printf("Goal: session throughput drops by at most 5%%: %s (%+.1f%%)\n",
              loadedMedian >= 0.95 * idleMedian ? "met" : "missed", (loadedMedian / idleMedian - 1) * 100);
  return 0;
}
