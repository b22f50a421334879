// call: one exchange over a Unix socket with an agent whose bytes the test
// scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/call.hpp"
#include "model/control_error.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedAgent;
using testing::ShortDir;

// Holds "id" and "relay", which the expected Status below does not name, so each test that decodes
// it also shows that extra keys are tolerated.
constexpr char statusReply[] =
    R"({"status":{"online":true,"id":"abc","name":"Desk","target":"127.0.0.1:5900","proto":"vnc","relay":"wss://r"}})";

base::Result<Response> callAt(const std::string& path, Request req = {.Op = "status"}) {
  return call(req, {.socketPath = path});
}

TEST(Call, ReplyInPiecesWithTheNewlineOnlyInTheLastIsReadWhole) {
  ShortDir dir;
  std::string reply = std::string(statusReply) + "\n";
  ScriptedAgent agent(dir / "a.sock", [&](int fd, const std::string&) {
    // Three writes with pauses, so the client sees three reads.
    for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(40)}) {
      // Each cut picks the end of its own piece: bytes 0 to 9, then 10 to 39, then 40 to the end,
      // which alone carries the newline.
      std::size_t next = cut == 0 ? 10 : cut == 10 ? 40 : reply.size();
      ScriptedAgent::Write(fd, reply.substr(cut, next - cut));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto r = callAt(agent.path());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Status);
  EXPECT_EQ(*r->Status, (Status{.Online = true, .Name = "Desk", .Target = "127.0.0.1:5900", .Proto = "vnc"}));
  // The request is compared as exact text: a Device that was not set must be left out, not sent as
  // an empty member.
  EXPECT_EQ(agent.requests(), std::vector<std::string>{R"({"op":"status"})"});
}

// What the agent sends, and whether the whole reply decodes.
TEST(Call, RepliesThatDecodeAndRepliesThatFailAsAWhole) {
  struct Case {
    const char* name;
    std::string bytes;  // then the agent closes
    bool ok;
  };
  const Case cases[] = {
      {"agent's extra keys", std::string(statusReply) + "\n", true},
      {"paired in a device", R"({"devices":[{"name":"P","fingerprint":"abcd1234","paired":"2025-01-01T00:00:00Z"}]})" "\n", true},
      {"complete object, closed before a newline", statusReply, true},
      {"status null", "{\"status\":null}\n", true},
      {"status without target", R"({"status":{"online":true,"name":"D","proto":"vnc"}})" "\n", false},
      {"online as a string", R"({"status":{"online":"true","name":"D","target":"t","proto":"vnc"}})" "\n", false},
      {"target null", R"({"status":{"online":true,"name":"D","target":null,"proto":"vnc"}})" "\n", false},
      {"device without fingerprint", R"({"devices":[{"name":"P"}]})" "\n", false},
      {"devices not a list", R"({"devices":{}})" "\n", false},
      {"cut off", R"({"status":{"onl)", false},
      {"empty", "", false},
      {"bytes after the newline go to the decoder too", "{}\n{}", false},
  };
  ShortDir dir;
  // One listener serves all the cases: the loop puts the next bytes here before each call, and the
  // handler reads them under the same mutex.
  std::string current;
  std::mutex mu;
  ScriptedAgent agent(dir / "a.sock", [&](int fd, const std::string&) {
    std::lock_guard lock(mu);
    ScriptedAgent::Write(fd, current);
  });
  for (const Case& c : cases) {
    {
      // Released before the call below: the handler needs this mutex to send the reply, so holding
      // it across callAt would leave the client waiting for bytes that cannot come.
      std::lock_guard lock(mu);
      current = c.bytes;
    }
    auto r = callAt(agent.path());
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? "decoded" : r.error().Message());
    if (!r) {
      EXPECT_EQ(r.error().As<ControlError>(), nullptr) << c.name << ": a decoding error, not a ControlError";
    }
  }
}

TEST(Call, AnErrorMemberIsTheServerCaseWithItsTextVerbatim) {
  ShortDir dir;
  ScriptedAgent agent(dir / "a.sock",
                      [](int fd, const std::string&) { ScriptedAgent::Write(fd, "{\"error\":\"no \\\"such\\\" phone\"}\n"); });
  auto r = callAt(agent.path(), {.Op = "revoke", .Device = "abcd1234"});
  ASSERT_FALSE(r);
  auto* ce = r.error().As<ControlError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->which, ControlError::Case::server);
  // The JSON escapes around "such" are undone once, and Describe adds no words of its own.
  EXPECT_EQ(Describe(r.error()), "no \"such\" phone");
  EXPECT_EQ(agent.requests(), std::vector<std::string>{R"({"op":"revoke","device":"abcd1234"})"});
}

TEST(Call, NoAgentIsUnavailable) {
  ShortDir dir;
  auto none = callAt(dir / "missing.sock");
  ASSERT_FALSE(none);
  EXPECT_EQ(Describe(none.error()), "Kestrun Agent is not running.");

  // A socket file that nobody listens on any more: refused.
  std::string stale = dir / "stale.sock";
  { ScriptedAgent gone(stale, [](int, const std::string&) {}); }
  // bind creates the socket file, but listen is never called, so connecting to the existing path
  // is refused. That differs from the first case, where there is no file at all. bind also fails
  // on a path that exists, so the assertion needs the agent above to have removed its own file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminator.
  std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto refused = callAt(stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnavailable));
}

TEST(Call, ReadingStopsPastTheCapAndEachReceiveWaitsAtMostTheTimeOut) {
  ShortDir dir;
  // Declared before the agents because their handlers refer to both variables, which therefore
  // outlive them.
  std::atomic<std::size_t> written{0};
  std::atomic<bool> release{false};
  ScriptedAgent agent(dir / "a.sock", [&](int fd, const std::string&) {
    // An endless string with no newline; the client must stop on its own.
    std::string chunk(8192, 'x');
    ScriptedAgent::Write(fd, "{\"error\":\"");
    // A send blocked for 200 ms returns with an error and ends the loop below, so a client that
    // stops reading without closing cannot hold the handler.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 1000 && !release; i++) {
      // Once the client has closed, MSG_NOSIGNAL makes this an error return; a SIGPIPE would end
      // the whole test program.
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  });
  CallOptions opts{.socketPath = agent.path()};
  // Far below the 1000 × 8192 = 8,192,000 bytes the handler is ready to send, so only a client
  // that keeps to its limit stops early.
  opts.exchange.responseLimit = 100'000;
  auto r = call({.Op = "status"}, opts);
  release = true;
  EXPECT_FALSE(r) << "a cut-off string does not decode";
  // Counts what the kernel accepted, including bytes still in socket buffers, so it may exceed
  // 100,000 even when the client keeps to its limit. The bound is therefore the handler's full
  // amount.
  EXPECT_LT(written.load(), std::size_t(8'192'000)) << "the client stopped reading before the agent ran out";

  // A silent agent: the receive time-out ends the exchange.
  ScriptedAgent silent(dir / "s.sock", [&](int, const std::string&) {
    for (int i = 0; i < 300 && !release; i++) std::this_thread::sleep_for(20ms);
  });
  // Cleared before the call: left true from the first half, it would end the silent handler's loop
  // at once, and the receive time-out would not be what is tested.
  release = false;
  auto start = std::chrono::steady_clock::now();
  CallOptions quick{.socketPath = silent.path()};
  // The 4 s bound below leaves ample room over these 200 ms on a slow machine, yet stays under the
  // 300 × 20 ms the handler holds on.
  quick.exchange.ioTimeout = 200ms;
  auto s = call({.Op = "status"}, quick);
  auto took = std::chrono::steady_clock::now() - start;
  // Lets the handler leave its loop at the next 20 ms step instead of sleeping out the rest.
  release = true;
  EXPECT_FALSE(s);
  EXPECT_LT(took, 4s) << "the silent agent holds the connection for 6 s";
}

}  // namespace
}  // namespace kestrun::app
