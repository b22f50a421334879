// A soak of the real programs: 2,000 session requests through kestrun-relay
// to one `kestrun-agent run` within about 30 seconds, half of them from
// clients the computer does not know and some of those abandoned in the
// middle of the handshake. The agent must come out of it as it went in:
// running, online, with the descriptors and threads it had before.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "agent_lab.hpp"
#include "proc_usage.hpp"
#include "client/client.hpp"
#include "testing/await.hpp"
#include "transport/runtime.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int requests = 2000;
constexpr auto spread = 30s;  // the requests start evenly over this
// Requests in flight at once: modest, so that a two-core machine running
// other tests keeps up.
constexpr int workers = 6;

// Polls until the agent's usage equals `want` (at most `limit`); the last
// reading.
Usage SettleTo(pid_t pid, const Usage& want, Clock::duration limit) {
  Usage now = UsageOf(pid);
  for (auto end = Clock::now() + limit; !(now == want) && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    now = UsageOf(pid);
  }
  return now;
}

// The agent's usage once `reads` readings in a row, 100 ms apart, agree;
// nothing when it has not settled within `limit`.
std::optional<Usage> Settled(pid_t pid, int reads, Clock::duration limit) {
  Usage last = UsageOf(pid);
  const auto end = Clock::now() + limit;
  for (int same = 1; same < reads;) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(100ms);
    const Usage now = UsageOf(pid);
    same = now == last ? same + 1 : 1;
    last = now;
  }
  return last;
}

enum class Kind { paired, pairedDropped, unpaired, abandoned };

// Even requests come from paired clients, odd ones from unpaired clients;
// every third of those only gets as far as the relay's "ready" and leaves
// the agent waiting in its handshake.
Kind KindOf(int i) {
  if (i % 2 == 0) return i % 4 == 0 ? Kind::paired : Kind::pairedDropped;
  return i % 3 == 0 ? Kind::abandoned : Kind::unpaired;
}

struct Tally {
  std::atomic<int> connected{0}, notPaired{0}, abandoned{0};
  std::mutex mu;
  std::vector<std::string> failures;  // the first few
  void Fail(int i, const std::string& what) {
    std::lock_guard lock(mu);
    if (failures.size() < 10) failures.push_back("request " + std::to_string(i) + ": " + what);
  }
  std::size_t Failed() {
    std::lock_guard lock(mu);
    return failures.size();
  }
};

// One paired session: an echo of a few bytes, then an orderly end.
void EchoSession(AgentLab& lab, const client::Client& c, int i, Tally& t) {
  auto v = lab.Open(c);
  if (!v) return t.Fail(i, v.error().Message());
  char back[2] = {};
  if (!WriteAll((*v)->fd(), bench::header('e') + "ok") || !ReadFull((*v)->fd(), back, 2) || std::string(back, 2) != "ok") {
    return t.Fail(i, "no echo");
  }
  ShutWrite((*v)->fd());
  std::string rest;
  if (!ReadToEnd((*v)->fd(), rest)) return t.Fail(i, "no end of the echo");
  auto r = (*v)->Finish(20s);
  if (r.err) return t.Fail(i, r.err.Message());
  ++t.connected;
}

void Request(AgentLab& lab, const client::Client& paired, const client::Client& unpaired, int i, Tally& t) {
  base::Context ctx = lab.ctx.with_timeout(transport::IoContext().get_executor(), 20s);
  switch (KindOf(i)) {
    case Kind::paired:
      EchoSession(lab, paired, i, t);
      break;
    case Kind::pairedDropped: {
      // Admitted, then torn down at once without an orderly end.
      auto r = paired.OpenBlocking(ctx, lab.agentKey());
      if (!r) return t.Fail(i, r.error().Message());
      ++t.connected;
      break;
    }
    case Kind::unpaired: {
      auto r = unpaired.OpenBlocking(ctx, lab.agentKey());
      if (r) return t.Fail(i, "an unpaired client was admitted");
      if (!r.error().Is(transport::ErrNotPaired)) return t.Fail(i, r.error().Message());
      ++t.notPaired;
      break;
    }
    case Kind::abandoned: {
      // Ends the process, with a message, when the relay never answers.
      auto ws = kestrun::testing::Await(client::Connect(unpaired.Relay, "connect", lab.agentID()), 30s);
      if (!ws) return t.Fail(i, ws.error().Message());
      (*ws)->DropAsync();
      ++t.abandoned;
      break;
    }
  }
  ctx.cancel();
}

TEST(Soak, AgentComesThroughTwoThousandSessionRequestsUnchanged) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const pid_t pid = lab.agent().pid();
  std::vector<client::Client> paired, unpaired;
  for (int w = 0; w < workers; ++w) {
    paired.push_back(lab.NewClient("Phone " + std::to_string(w)));
    unpaired.push_back(lab.NewClient("", false));
  }
  ASSERT_EQ(lab.failure(), "");

  // A few sessions first, so that what the agent starts on first use (the
  // file-work threads, each I/O thread's poller) is there before the count.
  Tally warm;
  constexpr int warmUp = 8;
  for (int i = 0; i < warmUp; ++i) EchoSession(lab, paired[0], i, warm);
  Request(lab, paired[0], unpaired[0], 1, warm);
  ASSERT_EQ(warm.Failed(), 0u) << warm.failures[0];
  ASSERT_TRUE(lab.agent().WaitErr("refused: device is not paired", 20s)) << lab.agent().Err();
  for (std::size_t from = 0, i = 0; i < warmUp; ++i) {
    auto at = lab.agent().WaitErr("Phone 0 ended after", 20s, from);
    ASSERT_TRUE(at) << lab.agent().Err();
    from = *at + 1;
  }
  // The warm-up's connections close just after their lines are logged: the
  // count starts once the agent's usage holds still.
  const std::optional<Usage> still = Settled(pid, 5, 20s);
  ASSERT_TRUE(still) << "the agent's usage did not settle: " << Text(UsageOf(pid));
  const Usage before = *still;
  ASSERT_GT(before.fds, 0);
  ASSERT_GT(before.threads, 0);

  Tally t;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      for (int i; (i = next++) < requests;) {
        std::this_thread::sleep_until(start + spread * i / requests);
        Request(lab, paired[w], unpaired[w], i, t);
      }
    });
  }
  for (auto& th : pool) th.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  EXPECT_EQ(t.Failed(), 0u) << t.failures[0];
  EXPECT_EQ(t.connected + t.notPaired + t.abandoned, requests);
  RecordProperty("seconds", std::to_string(took.count() / 1000.0));

  // Still running, still online, never reconnected.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(lab.agent().Wait(0s).has_value()) << lab.agent().Err();
  const std::string log = lab.agent().Err();
  EXPECT_EQ(CountLines(log, "online as "), 1u);
  EXPECT_EQ(CountLines(log, "relay control connection lost"), 0u);
  EXPECT_EQ(CountLines(lab.relay().proc().Err(), " offline"), 0u);

  // Sessions wind down (an abandoned handshake ends when the relay passes
  // the client's end on), then the agent holds what it held before.
  const Usage after = SettleTo(pid, before, 30s);
  EXPECT_EQ(after, before) << "before: " << Text(before) << "; after: " << Text(after) << "\n"
                           << Descriptors(pid);
  // Every admitted and every refused client shows in the agent's log (read
  // once the sessions have wound down: a refusal is logged as it ends).
  std::string settled = lab.agent().Err();
  for (auto end = Clock::now() + 10s; Clock::now() < end; settled = lab.agent().Err()) {
    if (CountLines(settled, "refused: device is not paired") >= static_cast<std::size_t>(t.notPaired + 1) &&
        CountLines(settled, " connected") >= static_cast<std::size_t>(t.connected + warm.connected)) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(CountLines(settled, " connected"), static_cast<std::size_t>(t.connected + warm.connected));
  EXPECT_GE(CountLines(settled, "refused: device is not paired"), static_cast<std::size_t>(t.notPaired + 1));
}

}  // namespace
}  // namespace kestrun::integration
