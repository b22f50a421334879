// The real agent against a relay that the test plays and that misbehaves
// on purpose: deeply nested JSON, binary where text belongs, text that is
// not UTF-8, a message of exactly the 1 MiB limit and one over it, a
// session whose far end sends garbage instead of TLS, one whose handshake
// stalls and one whose upgrade is never answered. The agent stays up, comes
// back online, says what went wrong, and its sockets and threads return to
// what they were.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "agent_lab.hpp"
#include "proc_usage.hpp"
#include "identity/identity.hpp"
#include "testing/tcp.hpp"
#include "testing/ws_server.hpp"
#include "transport/runtime.hpp"

namespace kestrun::integration {
namespace {

namespace asio = boost::asio;
using transport::MsgKind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t limit = 1 << 20;  // the agent's limit on a relay message

// The sockets and threads of `pid`, as "SOCKETS/THREADS". (Other
// descriptors grow once: the runtime makes its I/O contexts on first use.)
std::string SocketsAndThreads(pid_t pid) {
  return std::to_string(Sockets(pid)) + "/" + std::to_string(CountEntries("/proc/" + std::to_string(pid) + "/task"));
}

asio::awaitable<base::Error> Send(transport::WsConnPtr ws, MsgKind kind, std::string text) {
  co_return co_await ws->Write(kind, asio::buffer(text));
}

// Reads until the connection fails (the agent closed it, or the test
// ended).
asio::awaitable<void> Drain(transport::WsConnPtr ws) {
  std::string msg;
  while (co_await ws->Read(msg, 2 * limit)) {
  }
}

// The relay's first control connection gets nested JSON, binary, a
// message of exactly the limit, an "open" and then text that is not UTF-8;
// the second a message over the limit; later ones are left alone. A
// session join gets garbage instead of TLS.
class HostileRelay {
 public:
  // `stalling`: the first control connection announces sessions s2 and s3
  // instead; s2's join stalls in the middle of the TLS handshake, s3's
  // upgrade is never answered.
  explicit HostileRelay(bool stalling = false)
      : stalling_(stalling), server_([this](testing::TcpServer&, int fd) { serve(fd); }) {}
  std::string url() const { return "ws://" + server_.address(); }
  int controls() const { return controls_.load(); }
  int joins() const { return joins_.load(); }
  // Lets a stalling relay announce its sessions.
  void Go() { go_ = true; }

 private:
  // The upgrade request's first line, read without taking it in.
  static std::string PeekRequestLine(int fd) {
    char buf[512];
    for (int i = 0; i < 100; i++) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (n <= 0) return "";
      std::string_view got(buf, std::size_t(n));
      if (std::size_t eol = got.find("\r\n"); eol != std::string_view::npos) return std::string(got.substr(0, eol));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  void serve(int fd) {
    if (stalling_ && PeekRequestLine(fd).find("/session/s3 ") != std::string::npos) {
      joins_++;
      // Holds the connection without a word until the agent gives up (or
      // the test ends): each read waits at most the server's 30 seconds.
      char buf[4096];
      for (int quiet = 0; quiet < 3;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        quiet += n < 0;
      }
      return;
    }
    auto strand = asio::make_strand(transport::IoContext());
    auto run = [](HostileRelay* self, int fd, transport::Strand strand) -> asio::awaitable<void> {
      asio::ip::tcp::socket s(strand);
      boost::system::error_code ec;
      s.assign(asio::ip::tcp::v4(), ::dup(fd), ec);
      if (ec) co_return;
      std::string target;
      auto ws = co_await testing::AcceptWsConn(std::move(s), [&](const testing::UpgradeRequest& r) {
        target = r.target;
        return testing::UpgradeAnswer{};
      });
      if (!ws) co_return;
      transport::WsConnPtr c = *ws;
      if (target.find("/session/") != std::string::npos) {
        self->joins_++;
        if (self->stalling_) {
          // A handshake record that promises 512 bytes and brings 40.
          std::string part("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
          co_await Send(c, MsgKind::binary, part + std::string(29, '\x42'));
        } else {
          co_await Send(c, MsgKind::binary, "GET / HTTP/1.1\r\nHost: nowhere\r\n\r\n" + std::string(200, '\xee'));
        }
        co_await Drain(c);
        co_return;
      }
      const int n = self->controls_++;
      if (n == 0 && self->stalling_) {
        // Once the test has taken its readings.
        for (auto end = Clock::now() + std::chrono::seconds(20); !self->go_ && Clock::now() < end;) {
          asio::steady_timer t(strand, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await Send(c, MsgKind::text, R"({"type":"open","session":"s2"})");
        co_await Send(c, MsgKind::text, R"({"type":"open","session":"s3"})");
      } else if (n == 0) {
        co_await Send(c, MsgKind::text, std::string(100000, '[') + std::string(100000, ']'));
        co_await Send(c, MsgKind::binary, std::string("\x00\xff{\"type\":\"open\",\"session\":\"b1\"}", 33));
        std::string exact = R"({"type":"ping","pad":")";
        exact += std::string(limit - exact.size() - 2, 'a') + "\"}";
        co_await Send(c, MsgKind::text, exact);
        co_await Send(c, MsgKind::text, R"({"type":"open","session":"s1"})");
        // Text that is not UTF-8 ends the connection, once the agent has
        // joined the session.
        for (auto end = Clock::now() + std::chrono::seconds(10); self->joins_ == 0 && Clock::now() < end;) {
          asio::steady_timer t(strand, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await Send(c, MsgKind::text, std::string("\xff\xfe not UTF-8", 12));
      } else if (n == 1) {
        co_await Send(c, MsgKind::text, R"({"type":"x","pad":")" + std::string(limit, 'b') + "\"}");
      }
      co_await Drain(c);
    };
    // Made inside co_spawn: a frame made here and inlined with its free
    // looks to g++ 12 like aligned_alloc paired with Asio's delete.
    asio::co_spawn(strand, [this, fd, strand, run] { return run(this, fd, strand); }, asio::use_future).get();
  }

  const bool stalling_;
  std::atomic<int> controls_{0}, joins_{0};
  std::atomic<bool> go_{false};
  testing::TcpServer server_;  // last: its threads use the members above
};

TEST(HostileRelay, TheAgentComesThroughAndSaysWhatWentWrong) {
  TempDir dir;
  auto id = identity::LoadOrCreate(dir.file("identity.pem"));
  ASSERT_TRUE(id) << id.error().Message();
  LabServer target;
  HostileRelay relay;
  auto agent = StartAgent(relay.url(), dir.path(), target.address());
  ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
  // Before the script has gone far: one control connection, as at the end.
  const std::string before = SocketsAndThreads(agent->pid());

  // Each connection the relay spoils ends with one line that says why.
  auto utf8 = agent->ErrLine("relay control connection lost: ", 30s);
  ASSERT_TRUE(utf8) << agent->Err();
  EXPECT_NE(utf8->find("not valid utf8"), std::string::npos) << *utf8;
  std::size_t from = agent->Err().find(*utf8) + utf8->size();
  auto big = agent->ErrLine("relay control connection lost: ", 30s, from);
  ASSERT_TRUE(big) << agent->Err();
  EXPECT_NE(big->find("message too big"), std::string::npos) << *big;
  from = agent->Err().find(*big);
  ASSERT_TRUE(agent->WaitErr("online as ", 30s, from)) << agent->Err();
  EXPECT_EQ(CountLines(agent->Err(), "relay control connection lost: "), 2u) << agent->Err();
  EXPECT_EQ(relay.controls(), 3);
  EXPECT_EQ(relay.joins(), 1);
  // The session with garbage for a handshake is named in one line.
  auto session = agent->ErrLine("s1", 20s);
  ASSERT_TRUE(session) << agent->Err();
  EXPECT_EQ(CountLines(agent->Err(), "s1"), 1u) << agent->Err();
  EXPECT_EQ(target.received(), 0u);

  std::string now = SocketsAndThreads(agent->pid());
  for (auto end = Clock::now() + 10s; now != before && Clock::now() < end; now = SocketsAndThreads(agent->pid())) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now, before) << "sockets/threads:\n" << Descriptors(agent->pid());
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
}

// Set-ups that stall: a TLS handshake that stops in the middle, and a
// session join whose upgrade is never answered. Each is given up within
// its bound (15 s for the handshake, 30 s for the dial) with one line,
// the control connection stays, and the sockets and threads come back.
TEST(HostileRelay, StalledSetUpsAreGivenUpInTimeWithOneLineEach) {
  TempDir dir;
  auto id = identity::LoadOrCreate(dir.file("identity.pem"));
  ASSERT_TRUE(id) << id.error().Message();
  LabServer target;
  HostileRelay relay(/*stalling=*/true);
  auto agent = StartAgent(relay.url(), dir.path(), target.address());
  ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
  const std::string before = SocketsAndThreads(agent->pid());
  relay.Go();
  const auto start = Clock::now();

  auto s2 = agent->ErrLine("session s2", 25s);
  ASSERT_TRUE(s2) << agent->Err();
  auto s3 = agent->ErrLine("session s3", 45s);
  ASSERT_TRUE(s3) << agent->Err();
  EXPECT_LT(Clock::now() - start, 45s);
  EXPECT_EQ(CountLines(agent->Err(), "session s2"), 1u) << agent->Err();
  EXPECT_EQ(CountLines(agent->Err(), "session s3"), 1u) << agent->Err();
  EXPECT_EQ(relay.joins(), 2);
  EXPECT_EQ(relay.controls(), 1) << agent->Err();
  EXPECT_EQ(CountLines(agent->Err(), "relay control connection lost"), 0u) << agent->Err();
  EXPECT_EQ(target.received(), 0u);

  std::string now = SocketsAndThreads(agent->pid());
  for (auto end = Clock::now() + 10s; now != before && Clock::now() < end; now = SocketsAndThreads(agent->pid())) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now, before) << "sockets/threads:\n" << Descriptors(agent->pid());
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
}

}  // namespace
}  // namespace kestrun::integration
