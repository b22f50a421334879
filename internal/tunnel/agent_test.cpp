#include "tunnel/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/format.hpp"
#include "tunnel/relay_dial.hpp"
#include "tunnel/testing_link.hpp"

namespace kestrun::tunnel {
namespace {

using namespace testing;
using base::Context;
using SysClock = std::chrono::system_clock;

// Collects an agent's log lines. Session tasks may still log after a test
// has stopped its agent, so the lines live as long as the last logger.
class LogSink {
 public:
  base::LogFunc Func() {
    return [st = st_](std::string_view line) {
      std::lock_guard lock(st->mu);
      st->lines.emplace_back(line);
      st->cv.notify_all();
    };
  }
  // The lines that contain `needle`, once there are at least `n` of them
  // (fewer after `limit`).
  std::vector<std::string> WaitFor(const std::string& needle, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(st_->mu);
    std::vector<std::string> found;
    st_->cv.wait_for(lock, limit, [&] {
      found = MatchLocked(needle);
      return found.size() >= n;
    });
    return found;
  }
  std::vector<std::string> Match(const std::string& needle) {
    std::lock_guard lock(st_->mu);
    return MatchLocked(needle);
  }
  std::size_t Count() {
    std::lock_guard lock(st_->mu);
    return st_->lines.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::vector<std::string> MatchLocked(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : st_->lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The millisecond time an agent signed its request with ("KestrunAgent
// KEY.MS.SIG").
std::int64_t SignedMillis(const UpgradeRequest& req) {
  std::string auth = req.Header("Authorization");
  auto a = auth.find('.');
  auto b = auth.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return -1;
  return std::atoll(auth.substr(a + 1, b - a - 1).c_str());
}

std::int64_t Millis(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reads (a bounded number of messages) until a read fails.
asio::awaitable<base::Error> ReadUntilError(WsConnPtr ws) {
  std::string sink;
  for (int i = 0; i < 100; ++i) {
    auto r = co_await ws->Read(sink, 1 << 20);
    if (!r) co_return r.error();
  }
  co_return base::Error{};
}

UpgradeAnswer Refuse(unsigned status, std::string body, std::string date = "") {
  UpgradeAnswer a;
  a.status = status;
  a.body = std::move(body);
  if (!date.empty()) a.headers = {{"Date", std::move(date)}};
  return a;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timings;
    auto id = identity::Generate();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }
  void TearDown() override {
    if (done_.valid()) Stop();
    timings = saved_;
  }

  AgentPtr NewAgent(const std::string& url) {
    auto a = std::make_shared<Agent>();
    a->RelayURL = url;
    a->Identity = id_;
    a->Name = "my \"mac\"";
    a->Logf = log_.Func();
    a->SetTarget("127.0.0.1:5900", "vnc");
    return a;
  }
  std::string ControlPath() const { return "/v1/agent/" + id_->ID(); }

  void Start(AgentPtr a) {
    agent_ = a;
    done_ = std::async(std::launch::async, [a, ctx = ctx_] { return a->Run(ctx); });
  }
  // Cancels the agent's context; Run must return its error promptly.
  base::Error Stop() {
    ctx_.cancel();
    if (done_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after cancel";
      std::abort();
    }
    return done_.get();
  }

  Timings saved_;
  identity::IdentityPtr id_;
  LogSink log_;
  Context ctx_ = Context::Background().child();
  AgentPtr agent_;
  std::future<base::Error> done_;
};

TEST_F(AgentTest, RefusalsBackOffAndCancelEndsRun) {
  timings.waitScale = 0.001;
  std::atomic<int> n{0};
  WsListener relay([&](const UpgradeRequest&) {
    switch (n++ % 3) {
      case 0: return Refuse(401, "unauthorized");
      case 1: return Refuse(403, "forbidden\n");
      default: return Refuse(404, "no such agent");
    }
  });
  Start(NewAgent(relay.url()));
  auto lines = log_.WaitFor("relay control connection lost: ", 8);
  ASSERT_EQ(lines.size(), 8u);
  const std::string p = "relay control connection lost: relay refused " + ControlPath() + ": ";
  const std::vector<std::string> want = {
      p + "401 Unauthorized unauthorized; retrying in 1s", p + "403 Forbidden forbidden; retrying in 2s",
      p + "404 Not Found no such agent; retrying in 4s",   p + "401 Unauthorized unauthorized; retrying in 8s",
      p + "403 Forbidden forbidden; retrying in 16s",      p + "404 Not Found no such agent; retrying in 30s",
      p + "401 Unauthorized unauthorized; retrying in 30s"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  EXPECT_TRUE(log_.Match("online as").empty());
}

TEST_F(AgentTest, CancelDuringBackoffReturnsAtOnce) {
  timings.waitScale = 60;  // the first wait really lasts a minute
  WsListener relay([](const UpgradeRequest&) { return Refuse(401, "no"); });
  Start(NewAgent(relay.url()));
  ASSERT_EQ(log_.WaitFor("retrying in 1s", 1).size(), 1u);
  auto before = log_.Count();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(log_.Count(), before) << "nothing is logged on cancel";
}

TEST_F(AgentTest, ClockSkewIsCorrectedOnce) {
  // The relay's clock runs 3 minutes ahead; it accepts signatures within
  // 30 s of its own time. Half a second more centres the Date header's
  // whole seconds on the true offset.
  const auto ahead = std::chrono::minutes(3) + std::chrono::milliseconds(500);
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> admitted;  // signed ms, relay ms
  int requests = 0;
  WsListener relay([&](const UpgradeRequest& req) {
    auto relay_now = SysClock::now() + ahead;
    std::lock_guard lock(mu);
    ++requests;
    std::int64_t ms = SignedMillis(req);
    if (std::llabs(ms - Millis(relay_now)) > 30000) {
      return Refuse(401, "unauthorized: clock skew", base::FormatHTTPDate(relay_now));
    }
    admitted.emplace_back(ms, Millis(relay_now));
    return UpgradeAnswer{};
  });
  AgentPtr a = NewAgent(relay.url());
  auto r = Await(a->dial(ctx_, ControlPath()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto skew = log_.Match("off the relay's");
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(skew[0],
            "this computer's clock is 3m0s off the relay's; using the relay's time (setting the clock right fixes "
            "this for good)");
  // Later dials, sessions included, keep the offset.
  auto again = Await(a->dial(ctx_, a->sessionPath("s1")));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(requests, 3);
  ASSERT_EQ(admitted.size(), 2u);
  for (auto [signed_ms, relay_ms] : admitted) EXPECT_LE(std::llabs(signed_ms - relay_ms), 2000);
  EXPECT_EQ(log_.Match("off the relay's").size(), 1u);
  EXPECT_NEAR(a->clockOffset() / 1e9, 180.0, 2.0);
}

TEST_F(AgentTest, ClockSkewRetryNeedsTheExactRefusal) {
  const std::string date = base::FormatHTTPDate(SysClock::now() + std::chrono::minutes(3));
  struct Case {
    std::string body;
    std::string date;
    int requests;  // in one dial
    std::size_t skew_lines;
  };
  for (const Case& c : {Case{"unauthorized: clock skew.", date, 1, 0}, Case{"unauthorized: clock skew", "", 1, 0},
                        Case{"Unauthorized: clock skew", date, 1, 0},
                        // a relay that refuses the corrected request too
                        Case{"unauthorized: clock skew", date, 2, 1}}) {
    std::atomic<int> requests{0};
    WsListener relay([&](const UpgradeRequest&) {
      ++requests;
      return Refuse(401, c.body, c.date);
    });
    LogSink sink;
    AgentPtr a = NewAgent(relay.url());
    a->Logf = sink.Func();
    auto r = Await(a->dial(ctx_, ControlPath()));
    ASSERT_FALSE(r.ok());
    const auto* re = r.error().As<RefusedError>();
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Reason, c.body);
    EXPECT_EQ(requests.load(), c.requests) << c.body << " / " << c.date;
    EXPECT_EQ(sink.Match("off the relay's").size(), c.skew_lines) << c.body;
    EXPECT_EQ(a->clockOffset() != 0, c.skew_lines > 0) << c.body;
  }
}

TEST_F(AgentTest, ControlLoopGoesOnlineAndIgnoresNoise) {
  timings.waitScale = 0.001;
  WsListener relay;
  AgentPtr a = NewAgent(relay.url() + "/");  // the trailing slash changes nothing
  std::atomic<int> onlines{0};
  a->OnOnline = [&] { ++onlines; };
  Start(a);
  WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(relay.Requests().at(0).target, ControlPath());
  auto online = log_.WaitFor("online as ", 1);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0], "online as " + id_->ID() + " (\"my \\\"mac\\\"\"), forwarding to 127.0.0.1:5900");
  EXPECT_TRUE(a->Online());

  // Nothing of this is an "open" with a session; then the relay closes.
  // The close, read after all of it, is what ends the connection.
  auto text = [&](std::string s) { ASSERT_FALSE(Await(ws->Write(MsgKind::text, asio::buffer(s)))); };
  ASSERT_FALSE(Await(ws->Write(MsgKind::binary, asio::buffer(std::string(R"({"type":"open","session":"b"})")))));
  text(R"({"type":"open","session":""})");
  text(R"({"type":"open"})");
  text("hello");
  text(R"({"type":"ready","session":"r"})");
  text(R"({"type":"open","session":7})");
  // A message of exactly 1 MiB is within the limit.
  text(std::string(timings.readLimit, ' '));
  EXPECT_FALSE(Await(ws->Close(4000, "bye")));
  auto lost = log_.WaitFor("relay control connection lost: ", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "relay control connection lost: relay closed the connection: bye (4000); retrying in 1s");
  EXPECT_EQ(onlines.load(), 1) << "OnOnline runs before the first read";
  // The reconnect may already have come in (the retry waits 1 ms here); what
  // matters is that no request was for a session.
  EXPECT_NE(relay.Next(), nullptr) << "the agent reconnects";
  for (const auto& r : relay.Requests()) EXPECT_EQ(r.target, ControlPath()) << "no session was started";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  EXPECT_FALSE(a->Online());
}

TEST_F(AgentTest, OpensStartSessionsByMode) {
  // Nothing listens on the target, so a remote session answers "reject" on
  // the control connection; a pairing session dials its session path.
  unsigned short dead;
  {
    WsListener gone;
    dead = gone.port();
  }
  const std::string target = "127.0.0.1:" + std::to_string(dead);
  WsListener relay;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target, "vnc");
  Start(a);
  WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  for (std::string m : {R"({"type":"open","session":"s-connect-1","mode":"connect"})",
                        R"({"type":"open","session":"s2","mode":"PAIR"})", R"({"Type":"open","Session":"s3"})",
                        R"({"type":"open","session":"p4","mode":"pair"})"}) {
    ASSERT_FALSE(Await(ws->Write(MsgKind::text, asio::buffer(m))));
  }
  std::set<std::string> rejected;
  for (int i = 0; i < 3; ++i) {
    std::string msg;
    auto r = Await(ws->Read(msg, 4096));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto m = decodeControl(msg);
    ASSERT_TRUE(m.has_value()) << msg;
    EXPECT_EQ(m->Type, "reject");
    EXPECT_EQ(m->Reason, "nothing is listening on " + target);
    rejected.insert(m->Session);
  }
  EXPECT_EQ(rejected, (std::set<std::string>{"s-connect-1", "s2", "s3"}));
  WsConnPtr pairing = relay.Next();
  EXPECT_NE(pairing, nullptr);
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, a->sessionPath("p4"));
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, RelayMessageOverOneMiBEndsTheConnection) {
  timings.waitScale = 0.001;
  WsListener relay;
  Start(NewAgent(relay.url()));
  WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  auto closed = asio::co_spawn(IoContext(), ReadUntilError(ws), asio::use_future);
  ASSERT_FALSE(Await(ws->Write(MsgKind::binary, asio::buffer(std::string(timings.readLimit + 1, 'x')))));
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  base::Error err = closed.get();
  ASSERT_NE(err.As<CloseError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<CloseError>()->code, 1009);
  auto lost = log_.WaitFor("relay control connection lost: ", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "relay control connection lost: websocket: message too big; retrying in 1s");
  EXPECT_NE(relay.Next(), nullptr) << "the agent reconnects";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, SilentRelayIsClosedWithPingTimeout) {
  timings.pingInterval = 100ms;
  timings.pingTimeout = 200ms;
  timings.waitScale = 0.001;
  WsListener relay;
  Start(NewAgent(relay.url()));
  WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  // Not reading means not answering pings. Well after the first ping has
  // timed out, look at what arrived.
  std::this_thread::sleep_for(1500ms);
  std::string msg;
  auto r = Await(ws->Read(msg, 1 << 20));
  ASSERT_FALSE(r.ok());
  const auto* ce = r.error().As<CloseError>();
  ASSERT_NE(ce, nullptr) << r.error().Message();
  EXPECT_EQ(ce->code, 1001);
  EXPECT_EQ(ce->reason, "ping timeout");
  auto lost = log_.WaitFor("relay control connection lost: ", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("1001"), std::string::npos) << lost[0];
  EXPECT_NE(relay.Next(), nullptr) << "the agent reconnects";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, LongConnectionResetsTheBackoff) {
  timings.waitScale = 0.001;
  timings.resetAfter = 1s;
  // Attempts: refused, refused, up briefly, up longer than resetAfter,
  // refused, then refused for good.
  std::atomic<int> n{0};
  WsListener relay([&](const UpgradeRequest&) {
    int i = n++;
    if (i == 2 || i == 3) return UpgradeAnswer{};
    return Refuse(503, "busy");
  });
  Start(NewAgent(relay.url()));
  WsConnPtr brief = relay.Next();
  ASSERT_NE(brief, nullptr);
  EXPECT_FALSE(Await(brief->Close(4001, "agent replaced")));
  WsConnPtr longer = relay.Next();
  ASSERT_NE(longer, nullptr);
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(Await(longer->Close(1000, "")));
  auto lines = log_.WaitFor("relay control connection lost: ", 5);
  ASSERT_GE(lines.size(), 5u);
  const std::string refused = "relay control connection lost: relay refused " + ControlPath() + ": 503 Service Unavailable busy";
  EXPECT_EQ(lines[0], refused + "; retrying in 1s");
  EXPECT_EQ(lines[1], refused + "; retrying in 2s");
  EXPECT_EQ(lines[2], "relay control connection lost: relay closed the connection: agent replaced (4001); retrying in 4s");
  EXPECT_EQ(lines[3], "relay control connection lost: relay closed the connection (1000); retrying in 1s");
  EXPECT_EQ(lines[4], refused + "; retrying in 2s");
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, SessionTable) {
  AgentPtr a = NewAgent("ws://127.0.0.1:1");
  int cancelled = 0;
  auto c1 = a->track("aaaaaaaa", [&] { ++cancelled; });
  auto c2 = a->track("aaaaaaaa", [&] { ++cancelled; });
  auto other = a->track("bbbbbbbb", [&] { cancelled += 100; });
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 2u);
  EXPECT_EQ(other, 3u);
  a->untrack("bbbbbbbb", other);
  EXPECT_EQ(a->EndSessions("bbbbbbbb"), 0u);
  EXPECT_EQ(a->EndSessions("aaaaaaaa"), 2u);
  EXPECT_EQ(cancelled, 2);
  a->untrack("aaaaaaaa", c1);  // after EndSessions: nothing happens
  EXPECT_EQ(a->EndSessions("aaaaaaaa"), 0u);
  EXPECT_EQ(a->track("aaaaaaaa", [] {}), 4u) << "numbers are never reused";
  EXPECT_EQ(a->sessionPath("s1"), "/v1/agent/" + id_->ID() + "/session/s1");
  a->SetTarget("127.0.0.1:3389", "rdp");
  EXPECT_EQ(a->TargetInfo(), (std::pair<std::string, std::string>{"127.0.0.1:3389", "rdp"}));
}

}  // namespace
}  // namespace kestrun::tunnel
