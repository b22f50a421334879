// A flood of silent requests against kestrun-relay and `kestrun-agent run`:
// clients in this process with the relay's token that open a pairing or a
// session and then say nothing, while a paired phone opens sessions and a
// new phone pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "agent_lab.hpp"
#include "client/client.hpp"
#include "pairing/invite.hpp"
#include "report_hook.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"

namespace kestrun::integration {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every step of the agent and of this process several
// times over.
constexpr auto sessionBound = 5s;
#else
constexpr auto sessionBound = 1s;
#endif

// The agent's places for set-ups, as the flood has to fill them.
constexpr int placesForSessions = 64;

// Requests that open their WebSocket, wait for the relay's "ready" (the
// agent has then joined and holds a place for them) and stay silent. Each
// ends when the relay or the agent drops it; the connections are kept
// until the flood is destroyed.
class SilentFlood {
 public:
  SilentFlood(client::Relay relay, std::string agentID) : relay_(std::move(relay)), agent_(std::move(agentID)) {}
  ~SilentFlood() {
    Stop();
    std::lock_guard lock(st_->mu);
    for (auto& ws : st_->held) ws->DropAsync();
  }

  // Starts one request; returns at once.
  void Send(const std::string& mode) {
    auto st = st_;
    {
      std::lock_guard lock(st->mu);
      ++st->started;
      st->cv.notify_all();
    }
    asio::co_spawn(transport::IoContext(), transport::asOptional(client::Connect(relay_, mode, agent_)),
                   [st](std::exception_ptr, std::optional<base::Result<transport::WsConnPtr>> r) {
                     std::lock_guard lock(st->mu);
                     if (r && *r) st->held.push_back(**r);
                     ++st->done;
                     st->cv.notify_all();
                   });
  }
  // Waits until every request sent so far has been answered or refused.
  bool WaitAnswered(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, limit, [&] { return st_->done == st_->started; });
  }
  // Connect requests at `perSecond`, at most `most` of them, on a thread
  // of their own until Stop.
  void Start(int perSecond, int most) {
    pacer_ = std::thread([this, perSecond, most] {
      const auto every = std::chrono::microseconds(1'000'000 / perSecond);
      auto next = Clock::now();
      for (int i = 0; i < most && !stop_.load(); ++i) {
        Send("connect");
        next += every;
        std::this_thread::sleep_until(next);  // the flood's rate
      }
    });
  }
  // Waits until the flood has started `n` requests in all.
  bool WaitStarted(int n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, limit, [&] { return st_->started >= n; });
  }
  void Stop() {
    stop_.store(true);
    if (pacer_.joinable()) pacer_.join();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<transport::WsConnPtr> held;
    int started = 0;
    int done = 0;
  };
  client::Relay relay_;
  std::string agent_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

// Opens a session for `phone`, checks that bytes pass, and returns how long
// the open took.
Clock::duration OpenAndEcho(AgentLab& lab, const client::Client& phone) {
  auto start = Clock::now();
  auto v = lab.Open(phone);
  auto took = Clock::now() - start;
  EXPECT_TRUE(v) << v.error().Message();
  if (!v) return took;
  EXPECT_TRUE(WriteAll((*v)->fd(), bench::header('e') + "ping"));
  char back[4];
  EXPECT_TRUE(ReadFull((*v)->fd(), back, 4));
  EXPECT_EQ(std::string(back, 4), "ping");
  return took;
}

// 64 silent pairing requests and 64 silent connect requests, then silent
// connect requests at 100 a second while `phone` opens sessions.
void Flood(AgentLab& lab, SilentFlood& flood, const client::Client& phone) {
  for (int i = 0; i < placesForSessions; ++i) {
    flood.Send("pair");
    flood.Send("connect");
  }
  ASSERT_TRUE(flood.WaitAnswered());
  flood.Start(100, 2000);
  // Each session waits until the flood has sent as many requests as there
  // are places since the one before.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("session " + std::to_string(i) + " during the flood");
    ASSERT_TRUE(flood.WaitStarted(2 * placesForSessions + i * placesForSessions));
    auto took = OpenAndEcho(lab, phone);
    EXPECT_LT(took, sessionBound) << std::chrono::duration<double>(took).count() << " s";
  }
}

TEST(SetupBudgets, SilentRequestsDoNotKeepAPairedPhoneOut) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto phone = lab.NewClient("Ann's phone");
  ASSERT_EQ(lab.failure(), "");
  SilentFlood flood(phone.Relay, lab.agentID());
  Flood(lab, flood, phone);
  flood.Stop();
  // The flood was dropped to make room, with a line for each burst: the
  // phone's sessions, set up, free a place between them.
  EXPECT_TRUE(lab.agent().WaitErr("being set up are taken; dropped session ", 5s)) << lab.agent().Err();
  EXPECT_LE(CountLines(lab.agent().Err(), "dropped session "), 6u) << lab.agent().Err();
}

TEST(SetupBudgets, APhonePairsAndConnectsThroughTheFloodWhileAWindowIsOpen) {
  AgentLabOptions opts;
  opts.agentArgs = {"-pair"};
  AgentLab lab(opts);
  ASSERT_EQ(lab.failure(), "");
  std::vector<std::string> uris;
  for (auto end = Clock::now() + 10s; uris.empty() && Clock::now() < end;) {
    lab.agent().WaitOut("\n\n", 100ms, lab.agent().Out().size());
    uris = Invites(lab.agent().Out());
  }
  ASSERT_EQ(uris.size(), 1u) << lab.agent().Out();
  auto invite = pairing::ParseURI(uris[0]);
  ASSERT_TRUE(invite) << invite.error().Message();

  auto paired = lab.NewClient("Ann's phone");
  ASSERT_EQ(lab.failure(), "");
  SilentFlood flood(paired.Relay, lab.agentID());
  Flood(lab, flood, paired);

  // A new phone pairs while the flood goes on, and is admitted at once.
  auto fresh = NewClient(lab.relay().url(), labToken);
  auto res = fresh.PairBlocking(lab.ctx, *invite, "Bob's phone");
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_TRUE(res.response.OK);
  auto took = OpenAndEcho(lab, fresh);
  EXPECT_LT(took, sessionBound) << std::chrono::duration<double>(took).count() << " s";
  flood.Stop();
  EXPECT_TRUE(lab.agent().WaitErr("paired with \"Bob's phone\"", 5s)) << lab.agent().Err();
  EXPECT_EQ(CountLines(lab.agent().Err(), "dropped pairing "), 1u) << lab.agent().Err();
}

}  // namespace
}  // namespace kestrun::integration
