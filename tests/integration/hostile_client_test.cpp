// kestrun-relay against clients that misbehave on purpose: an agent's
// control connection sending invalid WebSocket frames of every kind, and
// idle connections that exhaust a low descriptor limit (256) and are then
// let go. Each bad frame fails its connection with a close of 1002 and one
// line. The relay says once that it is out of descriptors and once that it
// accepts again, serves again once they are free, and its sockets and
// threads return to what they were.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "proc_usage.hpp"
#include "identity/identity.hpp"
#include "testing/tcp.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

// An answer to a plain request: the relay serves.
bool Answers(std::uint16_t port) {
  Fd fd = testing::Dial(port, std::chrono::seconds(5));
  if (!fd) return false;
  const std::string req = "GET /v1/agent/x HTTP/1.1\r\nHost: relay\r\n\r\n";
  if (::write(fd.get(), req.data(), req.size()) != ssize_t(req.size())) return false;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 12 && std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 4");
}

using testing::WriteAll;

// Everything the relay sends until it closes (or 5 s pass).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// A client frame: FIN and opcode in `first`, masked (unless `unmasked`)
// with a zero key, which leaves the payload as it is.
std::string Frame(unsigned char first, std::string_view payload, bool unmasked = false) {
  std::string f(1, char(first));
  const unsigned char mask = unmasked ? 0 : 0x80;
  if (payload.size() < 126) {
    f += char(mask | payload.size());
  } else {
    f += char(mask | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
  }
  if (!unmasked) f += std::string(4, '\0');
  f += payload;
  return f;
}

TEST(HostileClients, InvalidWebSocketFramesFailTheConnectionWithAReason) {
  RelayProcess relay({"-token", "hostile-client-token"});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  const std::uint16_t port = std::uint16_t(std::stoi(relay.url().substr(relay.url().rfind(':') + 1)));
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  const std::string path = "/v1/agent/" + (*id)->ID();
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"unmasked", Frame(0x81, "hello", true)},
      {"reserved bits", Frame(0xC1, "hello")},
      {"unknown data opcode", Frame(0x83, "hello")},
      {"unknown control opcode", Frame(0x8B, "")},
      {"control frame over 125 bytes", Frame(0x89, std::string(126, 'p'))},
      {"fragmented control frame", Frame(0x09, "ping")},
      {"continuation without a start", Frame(0x80, "more")},
      {"new message inside a fragmented one", Frame(0x01, "part") + Frame(0x81, "whole")},
      {"close with a one-byte body", Frame(0x88, "x")},
      {"close with code 1005", Frame(0x88, std::string("\x03\xed", 2))},
      {"close with a reason not UTF-8", Frame(0x88, std::string("\x03\xe8\xff\xfe", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd fd = testing::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(fd);
    auto auth = (*id)->RelayAuth(path, std::chrono::system_clock::now());
    ASSERT_TRUE(auth);
    const std::size_t from = relay.proc().Err().size();
    ASSERT_TRUE(WriteAll(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Version: 13\r\nAuthorization: " + *auth + "\r\n\r\n"));
    ASSERT_TRUE(relay.proc().WaitErr("agent " + (*id)->ID() + " online", std::chrono::seconds(5), from));
    ASSERT_TRUE(WriteAll(fd.get(), c.frame));
    // The answer and the relay's close frame; then this end is closed as
    // a peer that gives up would.
    std::string got;
    char buf[4096];
    for (std::size_t at = std::string::npos; at == std::string::npos || got.size() < at + 8;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
      at = got.find("\r\n\r\n");
    }
    testing::ShutWrite(fd.get());
    got += ReadToClose(fd.get());
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    const std::size_t body = got.find("\r\n\r\n") + 4;
    // A close frame with the code 1002 (protocol error), then the end.
    EXPECT_EQ(got.substr(body, 4), std::string("\x88\x02\x03\xea", 4)) << got.substr(body);
    auto offline = relay.proc().ErrLine("agent " + (*id)->ID() + " offline: ", std::chrono::seconds(5), from);
    ASSERT_TRUE(offline) << relay.proc().Err().substr(from);
    EXPECT_EQ(CountLines(relay.proc().Err().substr(from), (*id)->ID()), 2u) << relay.proc().Err().substr(from);
  }
}

TEST(HostileClients, ADescriptorLimitExhaustedAndFreedIsReportedOnceAndLeavesNothing) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  // The test itself holds more connections than the relay may.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1024 && lim.rlim_max >= 1024) {
    lim.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Process relay("/usr/bin/prlimit",
                {"--nofile=256:256", RelayBinary(), "-listen", "127.0.0.1:0", "-token", "hostile-client-token"});
  auto line = relay.ErrLine("listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(line) << relay.Err();
  const std::uint16_t port = std::uint16_t(std::stoi(line->substr(line->rfind(':') + 1)));
  ASSERT_TRUE(Answers(port)) << relay.Err();
  // The relay starts its I/O threads as connections come: a few dozen
  // first, and the level once the relay has closed them and it holds.
  {
    std::vector<Fd> warm;
    for (int i = 0; i < 32; i++) warm.push_back(testing::Dial(port, std::chrono::seconds(5)));
  }
  int sockets = Sockets(relay.pid()), threads = UsageOf(relay.pid()).threads;
  for (int same = 0, rounds = 0; same < 5 && rounds < 100; rounds++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int s = Sockets(relay.pid()), t = UsageOf(relay.pid()).threads;
    same = s == sockets && t == threads ? same + 1 : 0;
    sockets = s;
    threads = t;
  }

  std::vector<Fd> idle;
  for (int i = 0; i < 300; i++) {
    Fd fd = testing::Dial(port, std::chrono::seconds(5));
    if (fd) idle.push_back(std::move(fd));
  }
  ASSERT_TRUE(relay.WaitErr("accept: Too many open files", std::chrono::seconds(10))) << relay.Err();
  // The limit stays exhausted through some ten retries of the relay's
  // accept (one each 100 ms), none of which may add a line.
  const auto at = *relay.WaitErr("accept: Too many open files", std::chrono::seconds(0));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  idle.clear();
  bool served = false;
  for (auto end = Clock::now() + std::chrono::seconds(20); !served && Clock::now() < end;) {
    served = Answers(port);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << relay.Err();
  // One line when it began, one when it ended.
  EXPECT_EQ(CountLines(relay.Err().substr(at), "accept: Too many open files"), 1u) << relay.Err().substr(at, 2000);
  EXPECT_TRUE(relay.WaitErr("accept: working again after ", std::chrono::seconds(5), at)) << relay.Err();
  EXPECT_EQ(CountLines(relay.Err().substr(at), "accept: "), 2u) << relay.Err().substr(at, 2000);
  int now = Sockets(relay.pid());
  for (auto end = Clock::now() + std::chrono::seconds(15); now != sockets && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = Sockets(relay.pid());
  }
  EXPECT_EQ(now, sockets);
  EXPECT_EQ(UsageOf(relay.pid()).threads, threads);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(std::chrono::seconds(20)), 0) << relay.Err();
}

}  // namespace
}  // namespace kestrun::integration
