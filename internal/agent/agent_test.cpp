#include "agent/agent.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "agent/budget.hpp"
#include "base/format.hpp"
#include "client/client.hpp"
#include "session/session_protocol.hpp"
#include "testing/agent_probe.hpp"
#include "testing/await.hpp"
#include "testing/link.hpp"
#include "testing/net.hpp"
#include "testing/relay.hpp"
#include "testing/tcp.hpp"
#include "transport/relay_dial.hpp"
#include "transport/runtime.hpp"

namespace kestrun::agent {

namespace asio = boost::asio;
namespace {

// The agent's own operations, for the tests.
using Probe = kestrun::testing::AgentProbe;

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
asio::awaitable<base::Error> ReadUntilError(transport::WsConnPtr ws) {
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

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A local server that takes connections (through its backlog) and never
// answers: a session reaches it and then waits for its peer.
class SilentTarget {
 public:
  SilentTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentTarget() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

void SendOpen(const transport::WsConnPtr& ws, const std::string& session, const std::string& mode = "") {
  std::string m = transport::encodeControl(transport::control{"open", session, mode});
  ASSERT_FALSE(Await(ws->Write(transport::MsgKind::text, asio::buffer(m))));
}

// The next "reject" the agent sends on its control connection (other
// messages are skipped; a bounded number).
transport::control NextReject(const transport::WsConnPtr& ws) {
  for (int i = 0; i < 100; ++i) {
    std::string msg;
    auto r = Await(ws->Read(msg, 4096));
    if (!r) {
      ADD_FAILURE() << "no reject: " << r.error().Message();
      return {};
    }
    if (auto m = transport::decodeControl(msg); m && m->Type == "reject") return *m;
  }
  ADD_FAILURE() << "no reject among 100 messages";
  return {};
}

// Polls `done` every 10 ms for at most `limit`; its last answer.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = identity::Generate();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }
  void TearDown() override {
    if (done_.valid()) Stop();
  }

  // An agent of the fixture's identity, log and options at `url`, as
  // `adjust` changes them.
  AgentPtr NewAgent(const std::string& url, const std::function<void(Agent::Config&)>& adjust = {}) {
    Agent::Config c{.RelayURL = url,
                    .Identity = id_,
                    .Name = "my \"mac\"",
                    .Target = "127.0.0.1:5900",
                    .Proto = "vnc",
                    .Logf = log_.Func(),
                    .options = opts_};
    if (adjust) adjust(c);
    return std::make_shared<Agent>(std::move(c));
  }
  std::string ControlPath() const { return "/v1/agent/" + id_->ID(); }
  // Reconnect waits of 1 ms doubling up to 30 ms (the product's are seconds).
  void QuickReconnects() {
    opts_.link.firstWait = 1ms;
    opts_.link.backoffMax = 30ms;
  }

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

  // What NewAgent gives its agents; a test sets it before it makes one.
  Agent::Options opts_;
  identity::IdentityPtr id_;
  LogSink log_;
  Context ctx_ = Context::Background().child();
  AgentPtr agent_;
  std::future<base::Error> done_;
};

TEST_F(AgentTest, CancelDuringBackoffReturnsAtOnce) {
  opts_.link.firstWait = 60s;  // the first wait lasts a minute
  WsListener relay([](const UpgradeRequest&) { return Refuse(401, "no"); });
  Start(NewAgent(relay.url()));
  ASSERT_EQ(log_.WaitFor("retrying in 1m0s", 1).size(), 1u);
  auto before = log_.Count();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(log_.Count(), before) << "nothing is logged on cancel";
}

TEST_F(AgentTest, ClockSkewIsCorrectedOnce) {
  // The relay's clock runs 3 minutes ahead; it accepts signatures within
  // 30 s of its own time. Its Date header has whole seconds, so the agent
  // learns the offset to about a second: the Date less this computer's
  // time when the refusal came, which lies between the relay's answer and
  // the retried request. Half a second more makes the line 3m0s unless
  // the relay's clock stood within that delay of its next whole second.
  const auto ahead = std::chrono::minutes(3) + std::chrono::milliseconds(500);
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> admitted;  // signed ms, relay ms
  std::vector<SysClock::time_point> arrived;                    // this computer's time at each request
  std::string date;                                             // the refusal's
  WsListener relay([&](const UpgradeRequest& req) {
    const auto now = SysClock::now();
    const auto relay_now = now + ahead;
    std::lock_guard lock(mu);
    arrived.push_back(now);
    std::int64_t ms = SignedMillis(req);
    if (std::llabs(ms - Millis(relay_now)) > 30000) {
      date = base::FormatHTTPDate(relay_now);
      return Refuse(401, "unauthorized: clock skew", date);
    }
    admitted.emplace_back(ms, Millis(relay_now));
    return UpgradeAnswer{};
  });
  AgentPtr a = NewAgent(relay.url());
  auto r = Await(Probe::dial(*a, ControlPath()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::unique_lock lock(mu);
  ASSERT_EQ(arrived.size(), 2u);
  auto relayTime = base::ParseHTTPDate(date);
  ASSERT_TRUE(relayTime.ok()) << date;
  const std::int64_t most = std::chrono::duration_cast<std::chrono::nanoseconds>(*relayTime - arrived[0]).count();
  const std::int64_t least = std::chrono::duration_cast<std::chrono::nanoseconds>(*relayTime - arrived[1]).count();
  const std::int64_t offset = Probe::clockOffset(*a);
  EXPECT_GE(offset, least);
  EXPECT_LE(offset, most);
  // The line gives the offset to the nearest second: one of the whole
  // seconds the bounds round to (one, or two when they straddle a half).
  auto nearest = [](std::int64_t ns) { return (ns + 500'000'000) / 1'000'000'000; };
  std::set<std::string> allowed;
  for (std::int64_t s = nearest(least); s <= nearest(most); ++s) {
    allowed.insert("this computer's clock is " + base::DurationText(std::chrono::seconds(s)) +
                   " off the relay's; using the relay's time (setting the clock right fixes this for good)");
  }
  auto skew = log_.Match("off the relay's");
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(allowed.count(skew[0]), 1u) << skew[0] << "\nfor an offset between " << least << " and " << most << " ns";
  lock.unlock();

  // Later dials, sessions included, keep the offset.
  auto again = Await(Probe::dial(*a, Probe::sessionPath(*a, "s1")));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  lock.lock();
  EXPECT_EQ(arrived.size(), 3u);
  ASSERT_EQ(admitted.size(), 2u);
  for (auto [signed_ms, relay_ms] : admitted) EXPECT_LE(std::llabs(signed_ms - relay_ms), 2000);
  EXPECT_EQ(log_.Match("off the relay's").size(), 1u);
  EXPECT_EQ(Probe::clockOffset(*a), offset);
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
    AgentPtr a = NewAgent(relay.url(), [&](Agent::Config& c) { c.Logf = sink.Func(); });
    auto r = Await(Probe::dial(*a, ControlPath()));
    ASSERT_FALSE(r.ok());
    const auto* re = r.error().As<transport::RefusedError>();
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Reason, c.body);
    EXPECT_EQ(requests.load(), c.requests) << c.body << " / " << c.date;
    EXPECT_EQ(sink.Match("off the relay's").size(), c.skew_lines) << c.body;
    EXPECT_EQ(Probe::clockOffset(*a) != 0, c.skew_lines > 0) << c.body;
  }
}

TEST_F(AgentTest, ControlLoopGoesOnlineAndIgnoresNoise) {
  QuickReconnects();
  // Only the first connection is let in: a reconnect must not run OnOnline
  // again before the count below is read.
  std::atomic<int> n{0};
  WsListener relay([&](const UpgradeRequest&) { return n++ == 0 ? UpgradeAnswer{} : Refuse(503, "busy"); });
  std::atomic<int> onlines{0};
  AgentPtr a = NewAgent(relay.url() + "/",  // the trailing slash changes nothing
                        [&](Agent::Config& c) { c.OnOnline = [&] { ++onlines; }; });
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(relay.Requests().at(0).target, ControlPath());
  auto online = log_.WaitFor("online as ", 1, 30s);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0], "online as " + id_->ID() + " (\"my \\\"mac\\\"\"), forwarding to 127.0.0.1:5900");
  EXPECT_TRUE(a->Online());

  // Nothing of this is an "open" with a session; then the relay closes.
  // The close, read after all of it, is what ends the connection.
  auto text = [&](std::string s) { ASSERT_FALSE(Await(ws->Write(transport::MsgKind::text, asio::buffer(s)))); };
  ASSERT_FALSE(
      Await(ws->Write(transport::MsgKind::binary, asio::buffer(std::string(R"({"type":"open","session":"b"})")))));
  text(R"({"type":"open","session":""})");
  text(R"({"type":"open"})");
  text("hello");
  text(R"({"type":"ready","session":"r"})");
  text(R"({"type":"open","session":7})");
  // A message of exactly 1 MiB is within the limit.
  text(std::string(opts_.link.readLimit, ' '));
  EXPECT_FALSE(Await(ws->Close(4000, "bye")));
  // The refused reconnects log lines of their own after this one.
  auto lost = log_.WaitFor("relay control connection lost: ", 1, 30s);
  ASSERT_GE(lost.size(), 1u);
  EXPECT_EQ(lost[0], "relay control connection lost: relay closed the connection: bye (4000); retrying in 1ms");
  EXPECT_EQ(onlines.load(), 1) << "OnOnline runs before the first read";
  // What matters is that no request was for a session.
  EXPECT_TRUE(Eventually([&] { return relay.Requests().size() >= 2; }, 30s)) << "the agent reconnects";
  for (const auto& r : relay.Requests()) EXPECT_EQ(r.target, ControlPath()) << "no session was started";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  EXPECT_FALSE(a->Online());
}

TEST_F(AgentTest, OpensStartSessionsByMode) {
  // Nothing listens on the target, so a remote session answers "reject" on
  // the control connection; a pairing session dials its session path.
  const std::string target = "127.0.0.1:" + std::to_string(DeadPort());
  WsListener relay;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target, "vnc");
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  for (std::string m : {R"({"type":"open","session":"s-connect-1","mode":"connect"})",
                        R"({"type":"open","session":"s2","mode":"PAIR"})", R"({"Type":"open","Session":"s3"})",
                        R"({"type":"open","session":"p4","mode":"pair"})"}) {
    ASSERT_FALSE(Await(ws->Write(transport::MsgKind::text, asio::buffer(m))));
  }
  std::set<std::string> rejected;
  for (int i = 0; i < 3; ++i) {
    std::string msg;
    auto r = Await(ws->Read(msg, 4096));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto m = transport::decodeControl(msg);
    ASSERT_TRUE(m.has_value()) << msg;
    EXPECT_EQ(m->Type, "reject");
    EXPECT_EQ(m->Reason, "nothing is listening on " + target);
    rejected.insert(m->Session);
  }
  EXPECT_EQ(rejected, (std::set<std::string>{"s-connect-1", "s2", "s3"}));
  transport::WsConnPtr pairing = relay.Next();
  EXPECT_NE(pairing, nullptr);
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, Probe::sessionPath(*a, "p4"));
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, RelayMessageOverOneMiBEndsTheConnection) {
  QuickReconnects();
  WsListener relay;
  Start(NewAgent(relay.url()));
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  auto closed = kestrun::testing::Start(transport::IoContext().get_executor(), ReadUntilError(ws));
  ASSERT_FALSE(Await(ws->Write(transport::MsgKind::binary, asio::buffer(std::string(opts_.link.readLimit + 1, 'x')))));
  base::Error err = kestrun::testing::Wait(closed, 10s);
  ASSERT_NE(err.As<transport::CloseError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<transport::CloseError>()->code, 1009);
  auto lost = log_.WaitFor("relay control connection lost: ", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "relay control connection lost: websocket: message too big; retrying in 1ms");
  EXPECT_NE(relay.Next(), nullptr) << "the agent reconnects";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

// A relay end that speaks WebSocket by hand on a blocking socket, so that
// nothing answers the agent's pings unless the test does: accepts one
// upgrade and then reads raw frames.
class RawRelay {
 public:
  RawRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~RawRelay() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and answers its upgrade; false when none came
  // within 10 s or the request was not an upgrade.
  bool Accept() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    timeval tv{20, 0};  // every read below is bounded
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char c;
    while (req.size() < 8192 && req.find("\r\n\r\n") == std::string::npos) {
      if (::read(conn_, &c, 1) != 1) return false;
      req.push_back(c);
    }
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = req.find(name);
    if (at == std::string::npos) return false;
    std::string key = req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha1(), nullptr);
    unsigned char accept[32] = {};  // standard base64 with padding: 28 bytes
    EVP_EncodeBlock(accept, digest, sizeof digest);
    return Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n");
  }

  // One frame from the agent (masked, as a client's are), unmasked; nullopt
  // when the read failed.
  struct Frame {
    int opcode;
    std::string payload;
  };
  std::optional<Frame> Read() {
    unsigned char h[2];
    if (!Full(h, 2)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t k = len == 126 ? 2 : 8;
      if (!Full(ext, k)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    if (len > (1u << 20)) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) != 0 && !Full(mask, 4)) return std::nullopt;
    std::string payload(len, '\0');
    if (!Full(payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return Frame{h[0] & 0x0f, std::move(payload)};
  }
  bool Send(const std::string& bytes) { return ::write(conn_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }

 private:
  bool Full(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(conn_, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(AgentTest, SilentRelayIsClosedWithPingTimeoutAndDroppedPromptly) {
  opts_.link.pingInterval = 100ms;
  opts_.link.pingTimeout = 200ms;
  QuickReconnects();
  RawRelay relay;
  Start(NewAgent(relay.url()));
  // Two lives of the control connection: the relay answers the agent's
  // close but keeps TCP open, then (after the reconnect) answers nothing at
  // all. Either way the agent does not wait for the relay: the connection
  // is lost soon after the close, not at the 10 s bound of a handshake.
  struct Round {
    const char* name;
    bool answer_close;
    const char* lost;
  };
  const Round rounds[] = {
      {"the relay answers the close", true,
       "relay control connection lost: websocket: sent close 1001: ping timeout; retrying in 1ms"},
      {"the relay stays silent", false,
       "relay control connection lost: websocket: sent close 1001: ping timeout; retrying in 2ms"},
  };
  std::size_t n = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(relay.Accept()) << "the agent connects";
    // The relay answers nothing: a ping comes, and then the agent's close.
    int pings = 0;
    std::optional<RawRelay::Frame> f;
    for (int i = 0; i < 100; ++i) {
      f = relay.Read();
      if (!f || f->opcode == 0x8) break;
      if (f->opcode == 0x9) ++pings;
    }
    auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.has_value()) << "no close from the agent; its log: " << ::testing::PrintToString(log_.Match(""));
    ASSERT_EQ(f->opcode, 0x8);
    EXPECT_GE(pings, 1);
    EXPECT_EQ(f->payload, std::string("\x03\xe9") + "ping timeout") << "close 1001 \"ping timeout\"";
    if (r.answer_close) {
      ASSERT_TRUE(relay.Send(std::string("\x88\x0e\x03\xe9", 4) + "ping timeout"));
    }
    auto lost = log_.WaitFor("relay control connection lost: ", ++n, 30s);
    auto waited = std::chrono::steady_clock::now() - closed_at;
    ASSERT_EQ(lost.size(), n);
    EXPECT_EQ(lost.back(), r.lost);
    EXPECT_LT(waited, 2s) << "the connection ends soon after the close";
  }
  EXPECT_TRUE(relay.Accept()) << "the agent reconnects";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

// One connection attempt as the relay answers it in ReconnectWaits: refused
// with `status` and `body`, or (status 0) accepted, held for `up` and
// closed with `code` and `reason`.
struct Attempt {
  unsigned status = 0;
  std::string body{};
  std::chrono::milliseconds up{0};
  std::uint16_t code = 0;
  std::string reason{};
};

TEST_F(AgentTest, ReconnectWaitsDoubleAndResetAfterAHealthyConnection) {
  QuickReconnects();
  opts_.link.resetAfter = 1s;
  const std::string lost = "relay control connection lost: ";
  const std::string refused = lost + "relay refused " + ControlPath() + ": ";
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;  // attempts after the last repeat it
    std::vector<std::string> want;  // the first lines of "lost"
  };
  const std::vector<Case> cases = {
      {"refusals double the wait up to backoffMax",
       {{401, "unauthorized"},
        {403, "forbidden\n"},
        {404, "no such agent"},
        {401, "unauthorized"},
        {403, "forbidden\n"},
        {404, "no such agent"},
        {401, "unauthorized"}},
       {refused + "401 Unauthorized unauthorized; retrying in 1ms",
        refused + "403 Forbidden forbidden; retrying in 2ms", refused + "404 Not Found no such agent; retrying in 4ms",
        refused + "401 Unauthorized unauthorized; retrying in 8ms",
        refused + "403 Forbidden forbidden; retrying in 16ms",
        refused + "404 Not Found no such agent; retrying in 30ms",
        refused + "401 Unauthorized unauthorized; retrying in 30ms"}},
      {"a brief connection goes on doubling, one longer than resetAfter starts again at firstWait",
       {{503, "busy"}, {503, "busy"}, {0, "", 0ms, 4001, "agent replaced"}, {0, "", 1300ms, 1000, ""}, {503, "busy"}},
       {refused + "503 Service Unavailable busy; retrying in 1ms",
        refused + "503 Service Unavailable busy; retrying in 2ms",
        lost + "relay closed the connection: agent replaced (4001); retrying in 4ms",
        lost + "relay closed the connection (1000); retrying in 1ms",
        refused + "503 Service Unavailable busy; retrying in 2ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    WsListener relay([&](const UpgradeRequest&) {
      const Attempt& at = c.attempts[std::min<std::size_t>(n++, c.attempts.size() - 1)];
      return at.status == 0 ? UpgradeAnswer{} : Refuse(at.status, at.body);
    });
    LogSink sink;
    AgentPtr a = NewAgent(relay.url(), [&](Agent::Config& c) { c.Logf = sink.Func(); });
    Context ctx = Context::Background().child();
    auto done = std::async(std::launch::async, [a, ctx] { return a->Run(ctx); });
    std::size_t accepted = 0;
    for (const Attempt& at : c.attempts) {
      if (at.status != 0) continue;
      transport::WsConnPtr ws = relay.Next();
      if (ws == nullptr) {
        ADD_FAILURE() << "connection " << accepted + 1 << " did not come";
        break;
      }
      ++accepted;
      std::this_thread::sleep_for(at.up);  // how long this connection lasts
      EXPECT_FALSE(Await(ws->Close(at.code, at.reason)));
    }
    // More lines may follow these (the waits are short): only the first
    // ones are compared.
    auto lines = sink.WaitFor(lost, c.want.size());
    ctx.cancel();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after cancel";
      std::abort();
    }
    EXPECT_TRUE(done.get().Is(base::ErrCanceled));
    ASSERT_GE(lines.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(lines[i], c.want[i]) << i;
    EXPECT_EQ(sink.Match("online as").size(), accepted);
  }
}

// A session ended by EndSessions still untracks itself when it winds down,
// possibly after its device has opened a new one: that late untrack must
// leave the new session tracked.
TEST_F(AgentTest, LateUntrackOfAnEndedSessionKeepsNewerOnesTracked) {
  AgentPtr a = NewAgent("ws://127.0.0.1:1");
  int endedOld = 0, endedNew = 0;
  const auto old = Probe::track(*a, "aaaaaaaa", [&] { ++endedOld; });
  ASSERT_EQ(a->EndSessions("aaaaaaaa"), 1u);
  Probe::track(*a, "aaaaaaaa", [&] { ++endedNew; });
  Probe::untrack(*a, "aaaaaaaa", old);
  EXPECT_EQ(a->EndSessions("aaaaaaaa"), 1u);
  EXPECT_EQ(endedOld, 1);
  EXPECT_EQ(endedNew, 1);
}

TEST_F(AgentTest, OpenNeedsASafeSessionID) {
  // Nothing listens on the target, so every session that starts answers
  // "reject" at once: the rejects show which "open"s started one.
  const std::string target = "127.0.0.1:" + std::to_string(DeadPort());
  WsListener relay;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target, "vnc");
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  struct Case {
    std::string id;
    std::string logged;  // the quoted ID in the log line; empty for valid IDs
  };
  const std::vector<Case> cases = {
      {"s1", ""},
      {"s-connect-1", ""},
      {"00000001-5e55-4a1d-8e1a-7e57ab1e0000", ""},  // the test relay's form
      {"0123456789abcdef0123456789abcdef", ""},      // kestrun-relay's form
      {"A_z-09", ""},
      {std::string(128, 'x'), ""},
      {"s1\r\nX-Injected: yes", R"("s1\r\nX-Injected: yes")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"abc#frag", R"("abc#frag")"},
      {"../../v1/agent/other", R"("../../v1/agent/other")"},
      {"a/b", R"("a/b")"},
      {"..", R"("..")"},
      {"a.b", R"("a.b")"},
      {"a b", R"("a b")"},
      {"a%2Fb", R"("a%2Fb")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string(129, 'y'), "\"" + std::string(128, 'y') + "\"... (129 bytes)"},
  };
  std::set<std::string> valid;
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Invalid IDs alternate between the two kinds of session.
    SendOpen(ws, cases[i].id, cases[i].logged.empty() || i % 2 == 0 ? "" : "pair");
    if (cases[i].logged.empty()) {
      valid.insert(cases[i].id);
    } else {
      ++invalid;
    }
  }
  // The loop handles "open"s in order: once the last one has started its
  // session, every one before it has been seen.
  SendOpen(ws, "last");
  valid.insert("last");
  std::set<std::string> rejected;
  for (std::size_t i = 0; i < valid.size(); ++i) rejected.insert(NextReject(ws).Session);
  EXPECT_EQ(rejected, valid);

  auto ignored = log_.Match("ignoring \"open\"");
  ASSERT_EQ(ignored.size(), invalid);
  std::size_t k = 0;
  for (const auto& c : cases) {
    if (c.logged.empty()) continue;
    EXPECT_EQ(ignored[k++], "ignoring \"open\" for session " + c.logged +
                                ": not a session ID (1 to 128 letters, digits, \"-\" and \"_\")");
  }
  for (const auto& r : relay.Requests()) EXPECT_EQ(r.target, ControlPath()) << "no session was dialled";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

// The first flight of a TLS client, its ClientHello, from a client of its
// own that is then dropped: sent on a session, it makes a peer that spoke
// once and then stalls.
std::string ClientHello() {
  std::string hello;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  SSL* s = c ? SSL_new(c) : nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (s != nullptr && in != nullptr && out != nullptr) {
    SSL_set_bio(s, in, out);  // owned by s from here on
    in = out = nullptr;
    SSL_set_connect_state(s);
    (void)SSL_do_handshake(s);
    char* p = nullptr;
    long n = BIO_get_mem_data(SSL_get_wbio(s), &p);
    if (n > 0) hello.assign(p, static_cast<std::size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(s);
  SSL_CTX_free(c);
  return hello;
}

// Sends a ClientHello on the session `ws` and waits for the agent's answer
// to it: the agent has then heard its peer.
void Speak(const transport::WsConnPtr& ws) {
  static const std::string hello = ClientHello();
  ASSERT_FALSE(hello.empty());
  ASSERT_FALSE(Await(ws->Write(transport::MsgKind::binary, asio::buffer(hello))));
  std::string answer;
  auto r = Await(ws->Read(answer, 1 << 20));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, transport::MsgKind::binary);
}

// Reads until a read fails (a bounded number of messages); true when one
// did.
asio::awaitable<bool> ReadFails(transport::WsConnPtr ws) {
  std::string msg;
  for (int i = 0; i < 100; ++i) {
    if (!(co_await ws->Read(msg, 1 << 20))) co_return true;
  }
  co_return false;
}

// True when the agent drops the session `ws` within 10 s (its reads fail);
// else the test drops it itself.
bool Dropped(const transport::WsConnPtr& ws) {
  auto f = kestrun::testing::Start(ws->executor(), ReadFails(ws));
  if (f.wait_for(10s) == std::future_status::ready) return *f.get();
  ws->DropAsync();
  (void)kestrun::testing::Wait(f);
  return false;
}

// The agent's "reject" of `session`. A set-up dropped while its session
// WebSocket was still being dialled rejects its session too (the relay
// ignores that once it has joined the session): such rejects of sessions in
// `dropped` are skipped.
transport::control RejectOf(const transport::WsConnPtr& ws, const std::string& session,
                            const std::set<std::string>& dropped) {
  for (int i = 0; i < 10; ++i) {
    transport::control m = NextReject(ws);
    if (m.Session == session || !dropped.count(m.Session)) return m;
    EXPECT_EQ(m.Reason, Agent::busyReason);
  }
  ADD_FAILURE() << "no reject of " << session;
  return {};
}

TEST(SetupBudget, DropsTheLongestSilentSetUpOnlyWhenFull) {
  SetupBudget b(2);
  auto take = [&](const std::string& tag) {
    return b.Take(std::make_shared<SessionStop>(asio::make_strand(transport::IoContext())), tag);
  };
  auto s1 = take("s1");
  auto s2 = take("s2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_FALSE(s1->dropped || s2->dropped) << "free places drop nothing";
  s1->slot.heard();

  // s1 has spoken, so s2 is the longest silent one.
  auto s3 = take("s3");
  ASSERT_TRUE(s3);
  ASSERT_TRUE(s3->dropped);
  EXPECT_EQ(s3->dropped->tag, "s2");
  EXPECT_TRUE(s2->slot.dropped());
  EXPECT_FALSE(s1->slot.dropped());
  EXPECT_TRUE(s2->slot.stop()->stopRequested()) << "the victim's own stop ends it";
  EXPECT_FALSE(s1->slot.stop()->stopRequested());
  EXPECT_EQ(b.InUse(), 2u) << "the victim's place went to the newcomer";
  EXPECT_FALSE(s2->slot.release()) << "a dropped set-up has no place to give back";
  EXPECT_EQ(b.InUse(), 2u);

  // Every peer has spoken: nothing is dropped, the newcomer is turned away.
  s3->slot.heard();
  EXPECT_FALSE(take("s4"));
  EXPECT_TRUE(s1->slot.release());
  EXPECT_EQ(b.InUse(), 1u);
  auto s5 = take("s5");
  ASSERT_TRUE(s5);
  EXPECT_FALSE(s5->dropped);
  // A slot destroyed without release gives its place back too.
  s5.reset();
  EXPECT_EQ(b.InUse(), 1u);
}

TEST_F(AgentTest, PairingsAndRemoteSessionsHaveBudgetsOfTheirOwn) {
  SilentTarget target;
  WsListener relay;
  opts_.maxSettingUp = 2;
  opts_.maxPairingSettingUp = 2;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target.address(), "vnc");
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);
  // Each session is dialled before the next "open", so that the relay's
  // connections come in the order of the "open"s.
  auto open = [&](const std::string& id, const std::string& mode = "") {
    SendOpen(ws, id, mode);
    return relay.Next();
  };

  // r2's peer speaks; r1's stays silent and gives its place to r3, which
  // is silent in turn and gives it to r4. Only the first drop is logged.
  transport::WsConnPtr r1 = open("r1");
  transport::WsConnPtr r2 = open("r2");
  ASSERT_TRUE(r1 && r2);
  Speak(r2);
  transport::WsConnPtr r3 = open("r3");
  ASSERT_NE(r3, nullptr);
  ASSERT_TRUE(Dropped(r1));
  transport::WsConnPtr r4 = open("r4");
  ASSERT_NE(r4, nullptr);
  ASSERT_TRUE(Dropped(r3));
  auto drops = log_.Match("dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].rfind("session r3: all 2 places for sessions being set up are taken; dropped session r1, whose "
                           "peer had sent nothing in ",
                           0),
            0u)
      << drops[0];
  EXPECT_NE(drops[0].find("; more silent ones are dropped without a line until a place is free"), std::string::npos);
  EXPECT_TRUE(log_.Match("session r1:").empty()) << "a dropped set-up logs nothing of its own";
  EXPECT_EQ(Probe::settingUp(*a), 2u);

  // Both peers have spoken: the next "open" is turned away as before.
  Speak(r4);
  const std::string busy = "the computer is busy setting up other sessions; try again shortly";
  SendOpen(ws, "r5");
  transport::control m = RejectOf(ws, "r5", {"r1", "r3"});
  EXPECT_EQ(m.Session, "r5");
  EXPECT_EQ(m.Reason, busy);
  EXPECT_EQ(log_.Match("turned away"),
            std::vector<std::string>{"session r5: turned away: 2 sessions are being set up; more are turned away "
                                     "without a line until one has finished"});

  // The pairings' places are their own: taken while every remote place is,
  // and dropped and turned away by the same rules.
  transport::WsConnPtr p1 = open("p1", "pair");
  transport::WsConnPtr p2 = open("p2", "pair");
  ASSERT_TRUE(p1 && p2);
  Speak(p2);
  transport::WsConnPtr p3 = open("p3", "pair");
  ASSERT_NE(p3, nullptr);
  ASSERT_TRUE(Dropped(p1));
  EXPECT_EQ(log_.WaitFor("pairing p3: all 2 places for pairings being set up are taken; dropped pairing p1,", 1).size(),
            1u);
  Speak(p3);
  SendOpen(ws, "p4", "pair");
  m = RejectOf(ws, "p4", {"r1", "r3", "p1"});
  EXPECT_EQ(m.Session, "p4");
  EXPECT_EQ(m.Reason, busy);
  EXPECT_EQ(log_.Match("pairing p4: turned away: 2 pairings are being set up; ").size(), 1u);
  EXPECT_EQ(Probe::settingUp(*a), 2u);
  EXPECT_EQ(Probe::pairingsSettingUp(*a), 2u);

  // A peer that leaves gives its place back; an "open" that finds a free
  // place ends the burst, so the next drop is logged again.
  r2->DropAsync();
  ASSERT_TRUE(Eventually([&] { return Probe::settingUp(*a) == 1; })) << Probe::settingUp(*a);
  transport::WsConnPtr r6 = open("r6");
  ASSERT_NE(r6, nullptr);
  transport::WsConnPtr r7 = open("r7");
  ASSERT_NE(r7, nullptr);
  ASSERT_TRUE(Dropped(r6));
  EXPECT_EQ(log_.WaitFor("session r7: all 2 places for sessions being set up are taken; dropped session r6,", 1).size(),
            1u);
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

// A target whose backlog is full leaves the agent's connections to it
// waiting until the dial's bound. A set-up dropped for a newer one gives
// its connection up at once, and its peer hears it is turned away then,
// not at the bound: the waiting connections stay within the places. The
// agent stopping cuts the dials still waiting, each with a line.
TEST_F(AgentTest, DroppedSetUpGivesUpItsTargetDialAtOnce) {
  kestrun::testing::DeafListener target;
  ASSERT_TRUE(target.full());
  WsListener relay;
  opts_.maxSettingUp = 2;
  constexpr auto dialBound = 20s;
  opts_.targetDialTimeout = dialBound;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target.address(), "vnc");
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);

  SendOpen(ws, "d1");
  SendOpen(ws, "d2");
  ASSERT_TRUE(Eventually([&] { return Probe::settingUp(*a) == 2; })) << Probe::settingUp(*a);
  const auto start = std::chrono::steady_clock::now();
  SendOpen(ws, "d3");
  transport::control m = NextReject(ws);
  EXPECT_EQ(m.Session, "d1");
  EXPECT_EQ(m.Reason, Agent::busyReason);
  EXPECT_LT(std::chrono::steady_clock::now() - start, dialBound / 2) << "the dropped set-up waited for its dial";
  EXPECT_EQ(Probe::settingUp(*a), 2u);
  EXPECT_TRUE(log_.Match("session d1:").empty()) << "a dropped set-up logs nothing of its own";

  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
  for (const std::string tag : {"d2", "d3"}) {
    EXPECT_EQ(log_.WaitFor("session " + tag + ": dial", 1),
              std::vector<std::string>{"session " + tag + ": dial tcp " + target.address() + ": context canceled"});
  }
  EXPECT_TRUE(Eventually([&] { return Probe::settingUp(*a) == 0; })) << Probe::settingUp(*a);
}

// The highest descriptor this process has open.
int HighestOpenFd() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  return highest;
}

TEST_F(AgentTest, DescriptorShortageIsNotReportedAsNothingListening) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime itself fails (a false "invalid vptr" report from
  // its pipe() probe) once descriptors run out.
  GTEST_SKIP() << "descriptor exhaustion runs on the normal build only";
#endif
  SilentTarget target;
  WsListener relay;
  AgentPtr a = NewAgent(relay.url());
  a->SetTarget(target.address(), "vnc");
  Start(a);
  transport::WsConnPtr ws = relay.Next();
  ASSERT_NE(ws, nullptr);

  // Lower the limit to just above what is open, then take what is left.
  struct Exhaust {
    rlimit saved{};
    std::vector<int> taken;
    ~Exhaust() {
      for (int fd : taken) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } exhaust;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &exhaust.saved), 0);
  rlimit low = exhaust.saved;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 9);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < 1000; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    exhaust.taken.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);

  SendOpen(ws, "f1");
  transport::control m = NextReject(ws);
  EXPECT_EQ(m.Session, "f1");
  EXPECT_EQ(m.Reason, "the computer has run out of file descriptors");
  auto lines = log_.WaitFor("session f1: ", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("session f1: cannot connect to " + target.address() + ", out of file descriptors: ", 0), 0u)
      << lines[0];
  EXPECT_TRUE(log_.Match("cannot reach").empty());
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

TEST_F(AgentTest, ExceptionInTheControlLoopReconnects) {
  QuickReconnects();
  WsListener relay;
  std::atomic<int> calls{0};
  AgentPtr a = NewAgent(relay.url(), [&](Agent::Config& c) {
    c.OnOnline = [&calls] {
      if (calls++ == 0) throw std::runtime_error("callback failed");
    };
  });
  Start(a);
  ASSERT_NE(relay.Next(), nullptr);
  auto lost = log_.WaitFor("relay control connection lost: ", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "relay control connection lost: unexpected failure: callback failed; retrying in 1ms");
  EXPECT_NE(relay.Next(), nullptr) << "the agent reconnects";
  EXPECT_EQ(log_.WaitFor("online as ", 2).size(), 2u);
  EXPECT_TRUE(Eventually([&] { return a->Online(); }));
  EXPECT_EQ(done_.wait_for(0s), std::future_status::timeout) << "Run goes on";
  EXPECT_TRUE(Stop().Is(base::ErrCanceled));
}

// Holds runtime threads until released (or for at most 30 s).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> armed{false};
  std::atomic<int> held{0};
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The relay's side for DetachedSessionsOwnTheirAgent: takes one control
// connection and no other, announces `n` sessions on it and closes it.
asio::awaitable<void> AnnounceAndLeave(std::shared_ptr<tcp::acceptor> acc, transport::Strand strand, int n) {
  auto [ec, sock] = co_await acc->async_accept(strand, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  acc->close(ignored);
  if (ec) co_return;
  auto ws = co_await AcceptWsConn(std::move(sock));
  if (!ws) co_return;
  for (int i = 0; i < n; ++i) {
    std::string m = transport::encodeControl(transport::control{"open", "held-" + std::to_string(i)});
    if (co_await (*ws)->Write(transport::MsgKind::text, asio::buffer(m))) co_return;
  }
  (void)co_await (*ws)->Close(4000, "bye");
}

TEST_F(AgentTest, DetachedSessionsOwnTheirAgent) {
  // One loss of the control connection, then a wait that the cancel ends
  // (a quick reconnect would log a second loss at any time).
  opts_.link.firstWait = 60s;
  constexpr std::size_t n = 8;
  // The relay runs on a thread of the test's own, which nothing holds.
  asio::io_context relayIo{1};
  auto work = asio::make_work_guard(relayIo);
  std::thread relayThread([&] { relayIo.run(); });
  auto acc = std::make_shared<tcp::acceptor>(relayIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc->local_endpoint().port();
  transport::Strand relayStrand = asio::make_strand(relayIo);
  auto relayDone = kestrun::testing::Start(relayStrand, AnnounceAndLeave(acc, relayStrand, n));

  // Once online, the control loop's thread is the only runtime thread that
  // runs: sessions started on the others wait for the gate.
  auto gate = std::make_shared<Gate>();
  AgentPtr a = NewAgent("ws://127.0.0.1:" + std::to_string(port), [&](Agent::Config& c) {
    c.Target = "127.0.0.1:" + std::to_string(DeadPort());
    c.OnOnline = [gate] {
      if (gate->armed.exchange(true)) return;
      std::set<asio::io_context*> seen;
      for (int i = 0; i < 64; ++i) {
        asio::io_context& io = transport::IoContext();
        if (io.get_executor().running_in_this_thread() || !seen.insert(&io).second) continue;
        ++gate->held;
        asio::post(io, [gate] { gate->Wait(); });
      }
    };
  });
  std::thread runner([raw = a.get(), ctx = ctx_] { (void)raw->Run(ctx); });
  EXPECT_EQ(relayDone.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log_.WaitFor("relay control connection lost: ", 1).size(), 1u);
  ctx_.cancel();
  runner.join();

  const std::size_t ranEarly = log_.Match("cannot reach").size();
  std::weak_ptr<Agent> weak = a;
  a.reset();
  const bool held = !weak.expired();
  gate->Release();
  EXPECT_GT(gate->held.load(), 0);
  EXPECT_LT(ranEarly, n) << "some sessions had to wait for a held thread";
  EXPECT_TRUE(held) << "sessions that have not run yet keep their agent";
  EXPECT_EQ(log_.WaitFor("cannot reach", n).size(), n);
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "the last session lets the agent go";
  work.reset();
  relayIo.stop();
  relayThread.join();
}

// An agent online at an in-process relay, with a device store in a directory of
// its own and a target that takes connections and stays silent; and a
// client with an identity of its own.
class RelayedAgent {
 public:
  // `adjust` changes the agent's record before it is built (`dir` is
  // there already); `afterRun` runs on Run's thread once Run has returned.
  explicit RelayedAgent(const Agent::Options& options = {},
                        const std::function<void(Agent::Config&, const fs::path& dir)>& adjust = {},
                        std::function<void(Agent&)> afterRun = {}) {
    static std::atomic<int> count{0};
    dir = fs::temp_directory_path() / ("kestrun-agent-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::create_directories(dir);
    auto id = identity::Generate();
    auto cid = identity::Generate();
    if (!id || !cid) std::abort();
    Agent::Config c{
        .RelayURL = relay.url(),
        .Identity = *id,
        .Devices = std::make_shared<pairing::Store>((dir / "devices.json").string()),
        .Name = "Studio Mac",
        .Target = target.address(),
        .Proto = "vnc",
        .Logf = log.Func(),
        .options = options,
    };
    if (adjust) adjust(c, dir);
    agent = std::make_shared<Agent>(std::move(c));
    runner_ = std::thread([a = agent.get(), ctx = root, afterRun = std::move(afterRun)] {
      (void)a->Run(ctx);
      if (afterRun) afterRun(*a);
    });
    if (!relay.WaitAgent(agent->Identity->ID())) ADD_FAILURE() << "the agent did not come online";
    client.Relay = client::Relay{relay.url(), relay.token()};
    client.Identity = *cid;
  }
  ~RelayedAgent() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Stops the agent and waits for Run (and afterRun) to return.
  void Stop() {
    root.cancel();
    if (runner_.joinable()) runner_.join();
  }
  void Pair() {
    auto err = agent->Devices->Add(pairing::Device{"desk", client.Identity->PublicKey(), base::NowLocal()});
    ASSERT_FALSE(err) << err.Message();
  }
  base::Result<transport::RemotePtr> Open() { return client.OpenBlocking(root, agent->Identity->PublicKey()); }

  LocalRelay relay;
  SilentTarget target;
  LogSink log;
  base::Context root = base::Context::Background().child();
  fs::path dir;
  AgentPtr agent;
  client::Client client;

 private:
  std::thread runner_;
};

TEST(AgentSessions, EstablishedSessionsDoNotCountAsBeingSetUp) {
  RelayedAgent w(Agent::Options{.maxSettingUp = 1});
  w.Pair();
  std::vector<transport::RemotePtr> live;
  for (int i = 0; i < 3; ++i) {
    auto r = w.Open();
    ASSERT_TRUE(r.ok()) << "session " << i + 1 << ": " << r.error().Message();
    live.push_back(*r);
  }
  EXPECT_EQ(w.log.WaitFor("desk connected", 3).size(), 3u);
  EXPECT_EQ(Probe::settingUp(*w.agent), 0u);
  // No place was made by ending an earlier session: all three are live.
  EXPECT_EQ(w.agent->EndSessions(identity::Fingerprint(w.client.Identity->PublicKey())), 3u);
}

TEST(AgentSessions, PairingWhileNoWindowIsOpenIsAnsweredOrGivenUpSoon) {
  RelayedAgent w(Agent::Options{.closedPairingTimeout = 300ms});
  // A peer that talks has its answer at once.
  pairing::Invite invite{w.relay.url(), w.agent->Identity->PublicKey(), base::Bytes(16, 7), "Studio Mac", "vnc"};
  auto res = w.client.PairBlocking(w.root, invite, "phone");
  EXPECT_EQ(res.err.Message(), pairing::ErrClosed.Message());
  // A silent one is given up on after the short bound, not the minute a
  // pairing may take while a window is open.
  auto silent = Await(client::Connect(w.client.Relay, "pair", w.agent->Identity->ID()));
  ASSERT_TRUE(silent.ok()) << silent.error().Message();
  const std::string tag = "pairing " + w.relay.Tag(1);
  auto ended = w.log.WaitFor(tag + ": ", 1, 10s);
  ASSERT_EQ(ended.size(), 1u) << tag << " is still held";
  EXPECT_EQ(ended[0], tag + ": context deadline exceeded");
  EXPECT_TRUE(Eventually([&] { return Probe::pairingsSettingUp(*w.agent) == 0; }))
      << Probe::pairingsSettingUp(*w.agent);
}

TEST(AgentSessions, HungDeviceStoreRefusesSessionsInTime) {
  {
    RelayedAgent w(Agent::Options{.handshakeTimeout = 500ms});
    // A disk that does not answer: every file-work thread stuck in a read
    // (the store itself never waits on what sits at its path, so the
    // threads are held here), far more jobs than the pool has threads.
    struct StuckDisk {
      std::mutex mu;
      std::condition_variable cv;
      bool answers = false;
    };
    auto disk = std::make_shared<StuckDisk>();
    for (int i = 0; i < 64; ++i) {
      boost::asio::post(transport::FileWork(), [disk] {
        std::unique_lock lock(disk->mu);
        disk->cv.wait(lock, [&] { return disk->answers; });
      });
    }
    struct Unblock {
      std::shared_ptr<StuckDisk> disk;
      ~Unblock() {
        {
          std::lock_guard lock(disk->mu);
          disk->answers = true;
        }
        disk->cv.notify_all();
      }
    } unblock{disk};
    for (int i = 1; i <= 2; ++i) {
      // Ended by the agent's deadline, well before the client's own (15 s).
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(w.Open().ok());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the agent's deadline ends the session";
      const std::string tag = "session " + w.relay.Tag(i - 1);
      auto refused = w.log.WaitFor(tag + ": refused: ", 1, 10s);
      ASSERT_EQ(refused.size(), 1u) << tag << " is held by the device store";
      EXPECT_EQ(refused[0], tag + ": refused: reading the paired devices: context deadline exceeded");
    }
    // Refused sessions give their places back once their streams are done.
    EXPECT_TRUE(Eventually([&] { return Probe::settingUp(*w.agent) == 0; })) << Probe::settingUp(*w.agent);
  }
}

// Silent set-ups whose handshake deadline fires just as their peers leave,
// then, on a second round, the agent stopping while they wait: every
// session ends with exactly one line (its deadline, its peer's leaving, or
// the stop), every place is given back, and nothing touches a session that
// is gone (under the sanitizers).
TEST(AgentSessions, DeadlinesAndTheStopMeetSessionsAsTheyEnd) {
  constexpr auto timeout = 100ms;
  Agent::Options options;
  options.handshakeTimeout = timeout;
  RelayedAgent w(options);
  // Peers that are let through by the relay and never start TLS; each
  // leaves when its session's deadline comes due, give or take 5 ms.
  auto silent = [&](int round, int count) {
    std::vector<std::future<std::optional<bool>>> left;
    for (int i = 0; i < count; ++i) {
      auto peer = [](client::Relay relay, std::string agent, std::chrono::nanoseconds stay,
                     bool leave) -> asio::awaitable<bool> {
        auto ws = co_await client::Connect(relay, "connect", agent);
        if (!ws) co_return false;
        asio::steady_timer t((*ws)->executor(), stay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (leave) (*ws)->Drop();
        co_return true;
      };
      const auto stay = timeout + std::chrono::milliseconds(i % 11 - 5);
      left.push_back(kestrun::testing::Start(asio::make_strand(transport::IoContext()),
                                             peer(w.client.Relay, w.agent->Identity->ID(), stay, round == 0)));
    }
    return left;
  };
  // Each session of [from, to) ends with one line of its own; most with a
  // refusal (a peer dropped before its session reached the handshake may
  // end with the relay's word instead).
  auto ended = [&](std::size_t from, std::size_t to) {
    auto all = [&] {
      for (std::size_t i = from; i < to; ++i) {
        if (w.log.Match("session " + w.relay.Tag(i) + ": ").empty()) return false;
      }
      return true;
    };
    EXPECT_TRUE(Eventually(all, 20s));
    for (std::size_t i = from; i < to; ++i) {
      const std::string tag = "session " + w.relay.Tag(i) + ": ";
      auto lines = w.log.Match(tag);
      EXPECT_EQ(lines.size(), 1u) << tag << "ended " << lines.size() << " times";
    }
    if (::testing::Test::HasFailure()) {
      for (const auto& l : w.log.Match("")) ADD_FAILURE() << l;
    }
  };

  // Both rounds' target connections fit in the silent target's backlog.
  constexpr int n = 30;
  auto first = silent(0, n);
  for (auto& f : first) EXPECT_TRUE(kestrun::testing::Wait(f, 30s));
  ended(0, n);
  EXPECT_TRUE(Eventually([&] { return Probe::settingUp(*w.agent) == 0; })) << Probe::settingUp(*w.agent);

  // The second round stays; the agent stops as soon as the last has
  // joined.
  auto second = silent(1, n);
  ASSERT_TRUE(Eventually([&] { return w.relay.Joined() >= 2u * n; })) << w.relay.Joined();
  w.root.cancel();
  ended(n, 2 * n);
  EXPECT_GE(w.log.Match(": refused: ").size(), static_cast<std::size_t>(n)) << "most sessions reached the handshake";
  for (auto& f : second) kestrun::testing::Wait(f, 30s);
  EXPECT_TRUE(Eventually([&] { return Probe::settingUp(*w.agent) == 0; })) << Probe::settingUp(*w.agent);
}


// A session whose set-up ends just as the agent stops: it comes online
// (its "connected" line) while Run is returning, and is held there, before
// it is listed among the open sessions, until Run has returned; then
// RecordStop runs, as the agent's commands run it. Once RecordStop has
// returned, every session that came online has exactly one history line,
// and none gains a second one later.
TEST(AgentSessions, ASessionOpeningAsTheAgentStopsHasOneHistoryLine) {
  // Rounds in which the session is held; a session on the control loop's
  // own thread cannot be (Run needs that thread to return).
  constexpr int heldRounds = 4;
  constexpr int mostRounds = 40;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id control;   // the control loop's thread
    bool used = false;         // a "connected" line came
    bool held = false;         // and its session is held
    bool runReturned = false;  // Run has returned: the session goes on
  };
  int held = 0;
  for (int round = 0; round < mostRounds && held < heldRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    auto gate = std::make_shared<Gate>();
    auto adjust = [gate](Agent::Config& c, const fs::path& dir) {
      c.SessionHistory = std::make_shared<History>((dir / historyFileName).string());
      c.OnOnline = [gate] {
        std::lock_guard lock(gate->mu);
        gate->control = std::this_thread::get_id();
      };
      c.Logf = [gate, inner = c.Logf](std::string_view line) {
        inner(line);
        if (line.find(" connected") == std::string_view::npos) return;
        std::unique_lock lock(gate->mu);
        if (gate->used) return;
        gate->used = true;
        gate->held = std::this_thread::get_id() != gate->control;
        gate->cv.notify_all();
        // Bounded: a test that fails still ends.
        if (gate->held) gate->cv.wait_for(lock, 20s, [&] { return gate->runReturned; });
      };
    };
    auto afterRun = [gate](Agent& a) {
      {
        std::lock_guard lock(gate->mu);
        gate->runReturned = true;
      }
      gate->cv.notify_all();
      a.RecordStop();
    };
    RelayedAgent w({}, adjust, afterRun);
    w.Pair();
    auto remote = w.Open();
    ASSERT_TRUE(remote.ok()) << remote.error().Message();
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->used; })) << "no session came online";
      if (gate->held) ++held;
    }
    w.Stop();

    const std::vector<std::string> online = w.log.Match(" connected");
    ASSERT_EQ(online.size(), 1u);
    const std::string tag = online[0].substr(std::string("session ").size(), 8);
    auto lines = [&] {
      auto list = w.agent->SessionHistory->Read(0, {});
      EXPECT_TRUE(list.ok()) << list.error().Message();
      std::size_t n = 0;
      if (list) n = std::count_if(list->begin(), list->end(), [&](const auto& p) { return p.ID == tag; });
      return std::make_pair(n, list ? list->size() : 0u);
    };
    EXPECT_EQ(lines(), std::make_pair(std::size_t{1}, std::size_t{1})) << "when RecordStop returns";
    // Whatever the session still does, it writes no second line.
    EXPECT_EQ(w.log.WaitFor("session " + tag + ": desk ended after", 1).size(), 1u);
    EXPECT_TRUE(w.agent->SessionHistory->Drain(10s));
    EXPECT_EQ(lines(), std::make_pair(std::size_t{1}, std::size_t{1})) << "once the session has ended";
    if (::testing::Test::HasFailure()) {
      for (const auto& l : w.log.Match("")) ADD_FAILURE() << l;
      break;
    }
  }
  if (!::testing::Test::HasFailure()) {
    EXPECT_EQ(held, heldRounds) << "too few rounds held their session apart from the control loop";
  }
}

}  // namespace
}  // namespace kestrun::agent
