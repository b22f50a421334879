// balancer_bench: many idle agents on three kestrun-relay instances behind
// HAProxy (the shipped deploy/haproxy/haproxy.cfg, rendered as the tests
// render it), the memory each instance spends per agent, and how long the
// agents of a lost instance take to be online again on the others.
//
// The agents are light: one control connection each over wss through the
// balancer, signed with a key of their own, reconnecting as the agent does
// (1 s, 2 s, 4 s ... up to 30 s; 1 s again after a connection that lasted
// over a minute). They do not ping; the relay's pings keep them alive.
//
//   build/bench/balancer_bench [-agents 10000] [-relay-threads 0]
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/flags.hpp"
#include "bench_util.hpp"
#include "haproxy.hpp"
#include "identity/identity.hpp"
#include "programs.hpp"
#include "test_ca.hpp"
#include "transport/relay_dial.hpp"
#include "transport/ws_conn.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::bench {
namespace {

namespace asio = boost::asio;
using integration::RelayProcess;

constexpr int relayCount = 3;
constexpr char token[] = "bench-token";
// Agents dialled at once while the fleet comes up.
constexpr int rampBatch = 250;

base::Context ctx = base::Context::Background().child();

struct Fleet {
  std::string url;
  std::atomic<int> online{0};
  std::atomic<long> dials{0};       // every dial attempt
  std::atomic<long> refusals{0};    // dials that failed
  std::mutex mu;
  std::string lastError;  // of a failed dial, guarded by mu
};

struct FakeAgent {
  identity::IdentityPtr id;
  std::atomic<bool> online{false};
  std::atomic<int> attempts{0};  // dials since the last reset
};

// One agent's reconnect loop, on a strand of its own, until ctx ends.
asio::awaitable<void> Live(std::shared_ptr<Fleet> fleet, std::shared_ptr<FakeAgent> a) {
  const std::string path = "/v1/agent/" + a->id->ID();
  auto backoff = std::chrono::seconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.cancelled()) {
    auto start = Clock::now();
    a->attempts.fetch_add(1);
    fleet->dials.fetch_add(1);
    auto auth = a->id->RelayAuth(path, std::chrono::system_clock::now());
    if (!auth) co_return;
    auto ws = co_await transport::dialRelay(fleet->url, path, *auth);
    if (ws) {
      a->online.store(true);
      fleet->online.fetch_add(1);
      std::string msg;
      while (true) {
        auto kind = co_await (*ws)->Read(msg, 1 << 20);
        if (!kind) break;
      }
      a->online.store(false);
      fleet->online.fetch_sub(1);
    } else {
      fleet->refusals.fetch_add(1);
      std::lock_guard lock(fleet->mu);
      fleet->lastError = ws.error().Message();
    }
    auto wait = Clock::now() - start > std::chrono::seconds(60) ? std::chrono::seconds(1) : backoff;
    backoff = std::min<std::chrono::seconds>(2 * wait, std::chrono::seconds(30));
    timer.expires_after(wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// CPU time (user and system) a process has used so far, from
// /proc/PID/stat; -1 when it cannot be read.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int k = 3; k <= 15 && fields >> f; ++k) {
    if (k == 14) utime = std::stoull(f);
    if (k == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The relays and HAProxy, killed when Fail() ends the program: exit() runs
// no destructors of main's locals, whose Process objects would otherwise
// end them. Emptied before a normal return, when they have ended already.
std::vector<pid_t> children;
void KillChildren() {
  for (pid_t pid : children) ::kill(-pid, SIGKILL);  // each runs in a process group of its own
}

template <class F>
bool WaitUntil(F done, Clock::duration limit, Clock::duration step = 20ms) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(step)) {
    if (done()) return true;
  }
  return done();
}

// Lifts the open-file limit for this process and its children (relays,
// HAProxy, which sizes its connection limit from it): to `want` when
// allowed (root), else to the hard limit.
rlim_t RaiseFiles(rlim_t want) {
  rlimit r{want, want};
  if (setrlimit(RLIMIT_NOFILE, &r) == 0) return want;
  return RaiseOpenFiles();
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  using namespace kestrun::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("balancer_bench");
  auto* count = fs.Int("agents", 10000, "idle agents");
  auto* threads = fs.Int("relay-threads", 0, "each kestrun-relay's -threads (0: its default)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  const int n = static_cast<int>(*count);
  if (n < 1 || n > 100000) Fail("-agents must be between 1 and 100000");
  if (integration::HAProxyBinary().empty()) Fail("haproxy is not installed (scripts/bootstrap.sh installs it)");

  // This process holds n connections, HAProxy 2n, the relays n in all.
  // HAProxy sizes its connection limit from its open-file limit; where that
  // cannot be raised far enough (no CAP_SYS_RESOURCE), several HAProxy
  // processes on the same configuration share the frontend's port (HAProxy
  // binds it with SO_REUSEPORT, the kernel spreads connections over them).
  // Idle agents need no stick-table entry in common: they are placed by
  // the hash, which every process computes alike.
  rlim_t files = RaiseFiles(static_cast<rlim_t>(4 * n + 1000));
  if (files < static_cast<rlim_t>(n + 200)) {
    Fail("the open-file limit (" + std::to_string(files) + ") is too low for " + std::to_string(n) +
         " agents; raise it (ulimit -n) or run as root");
  }
  // Each process holds about 2n/k descriptors; leave it a third spare for
  // an uneven spread.
  const int balancers = static_cast<int>((3 * n + files - 1) / files);

  std::atexit(KillChildren);
  integration::TempDir dir;
  integration::TestCerts certs;
  if (auto err = integration::MakeTestCerts(dir.path(), "IP:127.0.0.1", certs); !err.empty()) Fail(err);
  ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  std::string pem = dir.file("haproxy.pem");
  {
    std::ifstream c(certs.cert_file), k(certs.key_file);
    std::ofstream out(pem);
    out << c.rdbuf() << k.rdbuf();
  }

  std::array<std::unique_ptr<RelayProcess>, relayCount> relays;
  std::array<std::uint16_t, relayCount> metrics{};
  integration::BalancerLayout layout;
  for (int i = 0; i < relayCount; ++i) {
    relays[i] = std::make_unique<RelayProcess>(std::vector<std::string>{
        "-token", token, "-threads", std::to_string(*threads), "-metrics", "127.0.0.1:0"});
    if (relays[i]->proc().started()) children.push_back(relays[i]->proc().pid());
    if (!relays[i]->ok()) Fail(relays[i]->failure());
    auto line = relays[i]->proc().ErrLine("metrics on ", 10s);
    if (!line) Fail("kestrun-relay did not report its metrics address");
    metrics[i] = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    layout.relays.push_back(relays[i]->address());
  }
  std::uint16_t port = integration::FreePort();
  layout.frontend = "127.0.0.1:" + std::to_string(port);
  layout.pem = pem;
  std::string err;
  std::string config = integration::RenderHAProxyConfig(integration::ShippedHAProxyConfig(), layout, err);
  if (!err.empty()) Fail(err);
  std::vector<std::unique_ptr<integration::HAProxyProcess>> haproxies;
  for (int i = 0; i < balancers; ++i) {
    haproxies.push_back(std::make_unique<integration::HAProxyProcess>(
        dir.file("haproxy" + std::to_string(i) + ".cfg"), config, port));
    if (haproxies.back()->pid() > 0) children.push_back(haproxies.back()->pid());
    if (!haproxies.back()->ok()) Fail(haproxies.back()->failure());
  }
  // The later ones find the port open already: give them time to bind it.
  if (balancers > 1) std::this_thread::sleep_for(1s);
  for (auto& h : haproxies) {
    if (h->proc().Wait(0s)) Fail(h->failure());
  }
  auto haproxyRSS = [&]() -> std::optional<long> {
    long sum = 0;
    for (auto& h : haproxies) {
      auto rss = integration::RSSKiB(h->proc().pid());
      if (!rss) return std::nullopt;
      sum += *rss;
    }
    return sum;
  };

  auto agentsOn = [&](int i) {
    return integration::MetricValue(integration::HTTPGet(metrics[i], "/metrics"), "kestrun_relay_agents_online");
  };
  std::array<long, relayCount> rssBefore{};
  for (int i = 0; i < relayCount; ++i) {
    auto rss = integration::RSSKiB(relays[i]->proc().pid());
    if (!rss) Fail("cannot read kestrun-relay's memory use");
    rssBefore[i] = *rss;
  }
  auto haproxyBefore = haproxyRSS();

  std::printf("%d idle agents over wss through HAProxy (%s, %d process%s) to three kestrun-relay instances "
              "(-threads %lld), %u hardware threads, open-file limit %llu\n\n",
              n, layout.frontend.c_str(), balancers, balancers > 1 ? "es" : "", static_cast<long long>(*threads),
              std::thread::hardware_concurrency(), static_cast<unsigned long long>(files));

  std::vector<std::shared_ptr<FakeAgent>> agents;
  for (int i = 0; i < n; ++i) {
    auto id = identity::Generate();
    if (!id) Fail(id.error().Message());
    auto a = std::make_shared<FakeAgent>();
    a->id = *id;
    agents.push_back(a);
  }
  auto fleet = std::make_shared<Fleet>();
  fleet->url = "wss://" + layout.frontend;
  auto rampStart = Clock::now();
  for (int i = 0; i < n; i += rampBatch) {
    int end = std::min(n, i + rampBatch);
    for (int j = i; j < end; ++j) {
      asio::co_spawn(asio::make_strand(transport::IoContext()), Live(fleet, agents[j]), asio::detached);
    }
    if (!WaitUntil([&] { return fleet->online.load() >= end; }, 180s)) {
      std::lock_guard lock(fleet->mu);
      Fail("only " + std::to_string(fleet->online.load()) + " of " + std::to_string(end) +
           " agents came online; " + std::to_string(fleet->refusals.load()) + " failed dials, the last: " +
           fleet->lastError);
    }
  }
  auto rampTime = Clock::now() - rampStart;
  // Every agent is online at a relay, not only at the balancer.
  std::array<long long, relayCount> held{};
  if (!WaitUntil(
          [&] {
            long long sum = 0;
            for (int i = 0; i < relayCount; ++i) sum += held[i] = agentsOn(i);
            return sum == n;
          },
          30s, 100ms)) {
    Fail("the relays do not count every agent online");
  }
  std::this_thread::sleep_for(1s);  // let the allocators settle

  std::printf("Memory per idle agent (resident set after all are online, minus before)\n\n");
  std::printf("%-12s %8s %12s %12s %14s\n", "instance", "agents", "before KiB", "after KiB", "KiB per agent");
  for (int i = 0; i < relayCount; ++i) {
    auto rss = integration::RSSKiB(relays[i]->proc().pid());
    if (!rss) Fail("cannot read kestrun-relay's memory use");
    std::printf("%-12s %8lld %12ld %12ld %14.1f\n", ("relay" + std::to_string(i + 1)).c_str(), held[i],
                rssBefore[i], *rss, held[i] ? static_cast<double>(*rss - rssBefore[i]) / held[i] : 0.0);
  }
  if (auto after = haproxyRSS(); after && haproxyBefore) {
    std::printf("%-12s %8d %12ld %12ld %14.1f\n", "haproxy", n, *haproxyBefore, *after,
                static_cast<double>(*after - *haproxyBefore) / n);
  }
  std::printf("\nall %d online %.1f s after the first dial (in batches of %d)\n\n", n, Seconds(rampTime),
              rampBatch);

  // The instance with the most agents is lost.
  int victim = 0;
  for (int i = 1; i < relayCount; ++i) {
    if (held[i] > held[victim]) victim = i;
  }
  for (auto& a : agents) a->attempts.store(0);
  long refusalsBefore = fleet->refusals.load();
  // Where the reconnection's work is done: CPU time of each process over it.
  std::array<double, relayCount> relayCPU{};
  for (int i = 0; i < relayCount; ++i) relayCPU[i] = CPUSeconds(relays[i]->proc().pid());
  double haproxyCPU = 0;
  for (auto& h : haproxies) haproxyCPU += CPUSeconds(h->proc().pid());
  double selfCPU = CPUSeconds(getpid());
  auto killed = Clock::now();
  relays[victim]->proc().Signal(SIGKILL);
  if (relays[victim]->proc().Wait(10s)) {
    std::erase(children, relays[victim]->proc().pid());  // reaped: its number may be reused
  }
  // Down at the agents: their tunnels end with the instance.
  WaitUntil([&] { return fleet->online.load() <= n - held[victim]; }, 10s, 1ms);
  auto noticed = Clock::now() - killed;
  if (!WaitUntil([&] { return fleet->online.load() == n; }, 120s, 5ms)) {
    Fail("only " + std::to_string(fleet->online.load()) + " agents online 120 s after the loss");
  }
  auto agentsBack = Clock::now() - killed;
  for (int i = 0; i < relayCount; ++i) {
    if (i != victim) relayCPU[i] = CPUSeconds(relays[i]->proc().pid()) - relayCPU[i];
  }
  for (auto& h : haproxies) haproxyCPU -= CPUSeconds(h->proc().pid());
  haproxyCPU = -haproxyCPU;
  selfCPU = CPUSeconds(getpid()) - selfCPU;
  long long survivors = 0;
  WaitUntil(
      [&] {
        survivors = 0;
        for (int i = 0; i < relayCount; ++i) {
          if (i != victim) survivors += agentsOn(i);
        }
        return survivors == n;
      },
      30s, 20ms);
  auto relaysBack = Clock::now() - killed;

  std::array<int, 8> tries{};  // agents by dials needed to be back (0: not moved)
  for (auto& a : agents) tries[std::min(a->attempts.load(), 7)]++;
  std::printf("Loss of relay%d, which held %lld agents (SIGKILL)\n\n", victim + 1, held[victim]);
  std::printf("%-44s %8.0f ms\n", "agents saw their connection end after", Millis(noticed));
  std::printf("%-44s %8.0f ms\n", "all agents online again (agents' view) after", Millis(agentsBack));
  std::printf("%-44s %8.0f ms\n", "survivors count all agents after", Millis(relaysBack));
  std::printf("%-44s %8ld\n", "failed dials on the way", fleet->refusals.load() - refusalsBefore);
  std::printf("%-44s", "moved agents by dials needed");
  for (int t = 1; t < 8; ++t) {
    if (tries[t]) std::printf("  %d: %d", t, tries[t]);
  }
  std::printf("\n%-44s", "agents per surviving instance now");
  for (int i = 0; i < relayCount; ++i) {
    if (i != victim) std::printf("  relay%d: %lld", i + 1, agentsOn(i));
  }
  std::printf("\n%-44s", "CPU seconds until all were back");
  for (int i = 0; i < relayCount; ++i) {
    if (i != victim) std::printf("  relay%d: %.2f", i + 1, relayCPU[i]);
  }
  std::printf("  haproxy: %.2f  agents (this process): %.2f\n", haproxyCPU, selfCPU);
  ctx.cancel();
  children.clear();  // the Process objects end and reap them
  return 0;
}
