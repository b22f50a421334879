// kestrun-relay against clients that misbehave on purpose: an agent's
// control connection sending invalid WebSocket frames of every kind, idle
// connections that exhaust a low descriptor limit (256) and are then let
// go, clients that send their request or a frame one byte a second, a
// client that stops reading while its session streams, and 2,000
// connections that send nothing. Each bad frame fails its connection with
// a close of 1002 and one line. The relay says once that it is out of
// descriptors and once that it accepts again; it closes slow and idle
// peers at their deadlines with a line for the first and one count for
// the rest, ends a dribbled frame and a stalled reader with a line saying
// why, keeps serving a real agent and client meanwhile, and its sockets,
// threads and memory return to what they were.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "proc_usage.hpp"
#include "base/json.hpp"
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
  // Exhausted again soon after (as when a flood goes on and the relay's
  // closing of the freed connections lags behind its accepting of queued
  // ones): no line, however often the limit is met and left within 10 s.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i++) {
      Fd fd = testing::Dial(port, std::chrono::seconds(5));
      if (fd) idle.push_back(std::move(fd));
    }
    int fds = UsageOf(relay.pid()).fds;
    for (auto end = Clock::now() + std::chrono::seconds(10); fds < 250 && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fds = UsageOf(relay.pid()).fds;
    }
    EXPECT_GE(fds, 250) << "the relay did not take up its descriptors again";
    idle.clear();
    served = false;
    for (auto end = Clock::now() + std::chrono::seconds(20); !served && Clock::now() < end;) {
      served = Answers(port);
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << relay.Err();
  }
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

// The local port of a connected socket.
std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// Sends a WebSocket upgrade for `path` with `auth` as its Authorization
// value and reads the answer's head, not a byte further; true on 101.
bool Upgrade(int fd, const std::string& path, const std::string& auth) {
  if (!WriteAll(fd, "GET " + path + " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: " +
                    auth + "\r\n\r\n")) {
    return false;
  }
  std::string head;
  while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return head.starts_with("HTTP/1.1 101");
}

// The next text message the relay sends on `fd` (frames of other kinds
// are skipped); empty on error or time-out.
std::string ReadText(int fd) {
  for (int frames = 0; frames < 100; frames++) {
    unsigned char h[2];
    if (!testing::ReadFull(fd, h, 2)) return "";
    std::size_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char ext[2];
      if (!testing::ReadFull(fd, ext, 2)) return "";
      len = std::size_t(ext[0]) << 8 | ext[1];
    } else if (len == 127) {
      return "";  // the relay sends nothing that large here
    }
    std::string payload(len, '\0');
    if (len > 0 && !testing::ReadFull(fd, payload.data(), len)) return "";
    if ((h[0] & 0x0f) == 1) return payload;
  }
  return "";
}

// Sends `bytes` one a second, each to every socket of `fds` still open,
// until the relay has closed them all or `limit` has passed; what comes
// from the relay meanwhile is read and dropped. For each socket, how long
// after the start the relay closed it (none: still open).
std::vector<std::optional<Clock::duration>> Dribble(const std::vector<int>& fds, const std::string& bytes,
                                                    Clock::duration limit) {
  std::vector<std::optional<Clock::duration>> closed(fds.size());
  const auto start = Clock::now();
  std::size_t next = 0;
  auto next_at = start;
  auto open = [&] { return std::count(closed.begin(), closed.end(), std::nullopt); };
  while (open() > 0 && Clock::now() < start + limit) {
    if (next < bytes.size() && Clock::now() >= next_at) {
      for (std::size_t i = 0; i < fds.size(); i++) {
        if (!closed[i] && ::send(fds[i], &bytes[next], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN) {
          closed[i] = Clock::now() - start;
        }
      }
      next++;
      next_at += std::chrono::seconds(1);
    }
    std::vector<pollfd> pf;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); i++) {
      if (closed[i]) continue;
      pf.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    const auto wake = std::min(next < bytes.size() ? next_at : start + limit, start + limit);
    const int ms = int(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count()));
    if (::poll(pf.data(), pf.size(), ms) <= 0) continue;
    for (std::size_t k = 0; k < pf.size(); k++) {
      if (pf[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(pf[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed[which[k]] = Clock::now() - start;
    }
  }
  return closed;
}

// What a process holds: descriptors, threads, memory.
struct Level {
  Usage usage;
  Memory mem;
};

std::string Text(const Level& l) {
  return Text(l.usage) + ", RSS " + std::to_string(l.mem.rss_kib) + " KiB, PSS " + std::to_string(l.mem.pss_kib) +
         " KiB (" + std::to_string(l.mem.pss_anon_kib) + " anonymous)";
}

// The level of `pid` once it holds still: descriptors and threads the same
// and the resident size within 64 KiB for five reads in a row, 100 ms
// apart (at most 15 s).
Level Settled(pid_t pid) {
  Level last{UsageOf(pid), MemoryOf(pid)};
  for (int same = 0, rounds = 0; same < 5 && rounds < 150; rounds++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Level now{UsageOf(pid), MemoryOf(pid)};
    same = now.usage == last.usage && std::abs(now.mem.rss_kib - last.mem.rss_kib) <= 64 ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Waits (at most `limit`) until the descriptors and threads of `pid` are
// back to `before`, then for its level to settle.
Level BackTo(pid_t pid, const Level& before, Clock::duration limit) {
  for (auto end = Clock::now() + limit; UsageOf(pid) != before.usage && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Settled(pid);
}

// Memory the relay may hold after a case beyond its level before, which
// is taken after as many connections as the case makes have come and gone
// (WarmUp), so that what the allocator and Asio keep for reuse is in it:
// half a KiB for each of 2,000 connections.
constexpr long memoryMarginKiB = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back (quarantine, shadow, histories):
// memory is compared in the normal build only. They slow the relay down
// too, so much that the first of 2,000 agents time out before the last
// has upgraded.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void ExpectBack(const char* what, const Level& before, const Level& after) {
  std::printf("%s: relay before %s; after %s\n", what, Text(before).c_str(), Text(after).c_str());
  EXPECT_EQ(after.usage, before.usage) << "before: " << Text(before) << "; after: " << Text(after);
  if (sanitized) return;
  EXPECT_LE(after.mem.rss_kib, before.mem.rss_kib + memoryMarginKiB)
      << "before: " << Text(before) << "; after: " << Text(after);
  // The whole PSS moves with other processes that share the program's
  // pages (tests running beside this one); its anonymous part does not.
  EXPECT_LE(after.mem.pss_anon_kib, before.mem.pss_anon_kib + memoryMarginKiB)
      << "before: " << Text(before) << "; after: " << Text(after);
}

// The relay's I/O threads start as connections come, and its allocator
// keeps what it freed for reuse: `n` connections first, open together (the
// relay holding them all), closed at once, so that the level before
// counts them.
void WarmUp(std::uint16_t port, pid_t pid, std::size_t n = 32) {
  const int held = Sockets(pid);
  std::vector<Fd> warm;
  for (std::size_t i = 0; i < n; i++) warm.push_back(testing::Dial(port, std::chrono::seconds(10)));
  for (auto end = Clock::now() + std::chrono::seconds(10); Sockets(pid) < held + int(n) && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A real client's session through the relay to the real agent carries an
// echo both ways.
void ExpectASessionWorks(AgentLab& lab, const client::Client& client) {
  auto v = lab.Open(client);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(WriteAll((*v)->fd(), bench::header('e') + "hello"));
  char back[5];
  ASSERT_TRUE(testing::ReadFull((*v)->fd(), back, 5));
  EXPECT_EQ(std::string(back, 5), "hello");
}

AgentLabOptions RelayArgs(std::vector<std::string> args) {
  AgentLabOptions o;
  o.relayArgs = std::move(args);
  return o;
}

std::uint16_t PortOf(RelayProcess& relay) { return std::uint16_t(std::stoi(relay.port())); }

// The relay of `lab` and its port, warmed up, and its level once settled.
struct Watched {
  Process& relay;
  std::uint16_t port;
  Level before;
};
Watched Watch(AgentLab& lab) {
  Process& relay = lab.relay().proc();
  const std::uint16_t port = PortOf(lab.relay());
  WarmUp(port, relay.pid());
  return {relay, port, Settled(relay.pid())};
}

TEST(HostileClients, RequestsSentOneByteASecondAreClosedAtTheDeadlineWithOneLineAndOneCount) {
  AgentLab lab(RelayArgs({"-request-timeout", "3s"}));
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();
  const auto [relay, port, before] = Watch(lab);

  // Twenty requests, each a byte a second: not whole after the 3 s.
  constexpr std::size_t slow = 20;
  std::vector<Fd> fds;
  std::vector<int> raw;
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < slow; i++) {
    fds.push_back(testing::Dial(port, std::chrono::seconds(5)));
    ASSERT_TRUE(fds.back());
    raw.push_back(fds.back().get());
    ports.insert(LocalPort(raw.back()));
  }
  const std::size_t from = relay.Err().size();
  std::vector<std::optional<Clock::duration>> closed;
  std::thread dribbler(
      [&] { closed = Dribble(raw, "GET /v1/agent/x HTTP/1.1\r\nHost: relay\r\n\r\n", std::chrono::seconds(15)); });
  // Meanwhile a real session.
  ExpectASessionWorks(lab, client);
  dribbler.join();
  Clock::duration earliest = Clock::duration::max(), latest{};
  for (const auto& c : closed) {
    ASSERT_TRUE(c) << "still open after 15 s";
    EXPECT_GE(*c, std::chrono::milliseconds(2500));
    EXPECT_LE(*c, std::chrono::seconds(8));
    earliest = std::min(earliest, *c);
    latest = std::max(latest, *c);
  }
  std::printf("slow requests: closed after %.2f to %.2f s\n", std::chrono::duration<double>(earliest).count(),
              std::chrono::duration<double>(latest).count());
  // The first with its address, the other nineteen as one count.
  auto first = relay.ErrLine("closed a connection from 127.0.0.1:", std::chrono::seconds(5), from);
  ASSERT_TRUE(first) << relay.Err().substr(from);
  EXPECT_TRUE(first->ends_with(" that sent no whole request within 3s")) << *first;
  const std::size_t colon = first->find("127.0.0.1:") + 10;
  EXPECT_TRUE(ports.count(std::uint16_t(std::stoi(first->substr(colon))))) << *first;
  auto count = relay.ErrLine("more connections that sent no whole request", std::chrono::seconds(15), from);
  ASSERT_TRUE(count) << relay.Err().substr(from);
  EXPECT_TRUE(count->ends_with("closed 19 more connections that sent no whole request within 3s")) << *count;
  EXPECT_EQ(CountLines(relay.Err().substr(from), "sent no whole request"), 2u) << relay.Err().substr(from);

  fds.clear();
  ExpectBack("slow requests", before, BackTo(relay.pid(), before, std::chrono::seconds(15)));
}

TEST(HostileClients, AFrameSentOneByteASecondEndsItsConnectionWithALine) {
  // Messages must be whole within the idle timeout.
  AgentLab lab(RelayArgs({"-idle-timeout", "2s"}));
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();
  const auto [relay, port, before] = Watch(lab);
  auto id = identity::Generate();
  ASSERT_TRUE(id);

  for (bool agent : {true, false}) {
    SCOPED_TRACE(agent ? "an agent's control connection" : "the client of a live session");
    Fd fd = testing::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(fd);
    const std::size_t from = relay.Err().size();
    std::string want;  // the line that says why the relay ended it
    if (agent) {
      const std::string path = "/v1/agent/" + (*id)->ID();
      auto auth = (*id)->RelayAuth(path, std::chrono::system_clock::now());
      ASSERT_TRUE(auth);
      ASSERT_TRUE(Upgrade(fd.get(), path, *auth));
      ASSERT_TRUE(relay.WaitErr("agent " + (*id)->ID() + " online", std::chrono::seconds(5), from));
      want = "agent " + (*id)->ID() + " offline: a message was not whole within 2s";
    } else {
      ASSERT_TRUE(Upgrade(fd.get(), "/v1/connect/" + lab.agentID(), std::string("Bearer ") + labToken));
      auto open = relay.ErrLine(": connection for agent " + lab.agentID(), std::chrono::seconds(5), from);
      ASSERT_TRUE(open) << relay.Err().substr(from);
      const std::string sid = open->substr(open->find("session ") + 8, 32);
      ASSERT_TRUE(relay.WaitErr("session " + sid + ": started", std::chrono::seconds(10), from));
      want = "; the client's connection ended: a message was not whole within 2s";
    }
    // Eleven bytes, a text frame of "hello": eleven seconds if let be.
    auto closed = Dribble({fd.get()}, Frame(0x81, "hello"), std::chrono::seconds(12));
    ASSERT_TRUE(closed[0]) << relay.Err().substr(from);
    EXPECT_LE(*closed[0], std::chrono::seconds(6));
    std::printf("dribbled frame on %s: closed after %.2f s\n", agent ? "an agent's control connection" : "a client",
                std::chrono::duration<double>(*closed[0]).count());
    auto line = relay.ErrLine(want, std::chrono::seconds(5), from);
    EXPECT_TRUE(line) << relay.Err().substr(from);
  }
  ExpectASessionWorks(lab, client);
  ExpectBack("dribbled frames", before, BackTo(relay.pid(), before, std::chrono::seconds(15)));
}

TEST(HostileClients, AClientThatStopsReadingWhileItsSessionStreamsIsDroppedWithALine) {
  // A message the peer does not take within half the idle timeout ends it.
  AgentLab lab(RelayArgs({"-idle-timeout", "4s"}));
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();
  const auto [relay, port, before] = Watch(lab);

  // An agent of the test's own, whose session streams as fast as the
  // relay takes it, and a client of it that reads nothing after the
  // upgrade but sends a small message every 200 ms.
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  const std::string agent_path = "/v1/agent/" + (*id)->ID();
  auto auth = (*id)->RelayAuth(agent_path, std::chrono::system_clock::now());
  ASSERT_TRUE(auth);
  Fd control = testing::Dial(port, std::chrono::seconds(5));
  ASSERT_TRUE(control);
  ASSERT_TRUE(Upgrade(control.get(), agent_path, *auth));
  Fd phone = testing::Dial(port, std::chrono::seconds(5));
  ASSERT_TRUE(phone);
  const std::size_t from = relay.Err().size();
  ASSERT_TRUE(Upgrade(phone.get(), "/v1/connect/" + (*id)->ID(), std::string("Bearer ") + labToken));
  auto open = base::json::Parse(ReadText(control.get()));
  ASSERT_TRUE(open.ok() && open->is_object());
  std::string sid;
  ASSERT_FALSE(base::json::ReadString(open->get_object(), "session", sid));
  const std::string join_path = agent_path + "/session/" + sid;
  auto join_auth = (*id)->RelayAuth(join_path, std::chrono::system_clock::now());
  ASSERT_TRUE(join_auth);
  Fd join = testing::Dial(port, std::chrono::seconds(5));
  ASSERT_TRUE(join);
  ASSERT_TRUE(Upgrade(join.get(), join_path, *join_auth));
  ASSERT_TRUE(relay.WaitErr("session " + sid + ": started", std::chrono::seconds(5), from));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> streamed{0};
  std::thread streamer([&] {
    const std::string frame = Frame(0x82, std::string(32 * 1024, 'x'));
    std::size_t at = 0;
    while (!stop.load()) {
      pollfd pf{join.get(), POLLOUT, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = ::send(join.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;  // the relay dropped it
      streamed += std::uint64_t(n);
      at = (at + std::size_t(n)) % frame.size();
    }
  });
  long peak_kib = 0;
  std::optional<std::string> ended;
  for (auto end = Clock::now() + std::chrono::seconds(20); !ended && Clock::now() < end;) {
    ended = relay.ErrLine("session " + sid + " ended after ", std::chrono::milliseconds(200), from);
    peak_kib = std::max(peak_kib, MemoryOf(relay.pid()).rss_kib);
    if (!ended) (void)::send(phone.get(), Frame(0x82, "k").data(), 7, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  stop = true;
  streamer.join();
  ASSERT_TRUE(ended) << relay.Err().substr(from);
  EXPECT_TRUE(ended->ends_with("; the client's connection ended: it took no data for 2s")) << *ended;
  std::printf("stalled reader: the agent's end streamed %llu KiB, the relay's RSS peaked at %ld KiB (%+ld KiB)\n",
              static_cast<unsigned long long>(streamed.load() / 1024), peak_kib, peak_kib - before.mem.rss_kib);
  // The relay holds a message or two; the rest of what the agent's end
  // streamed waits in socket buffers, the kernel's.
  if (!sanitized) {
    EXPECT_LE(peak_kib, before.mem.rss_kib + 16 * 1024);
  }
  // The client's end is closed by the relay (reset when what the client
  // sent last was still unread).
  char buf[4096];
  ssize_t n;
  while ((n = ::read(phone.get(), buf, sizeof buf)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  control = Fd();
  phone = Fd();
  join = Fd();
  ExpectASessionWorks(lab, client);
  ExpectBack("stalled reader", before, BackTo(relay.pid(), before, std::chrono::seconds(15)));
}

// Lifts this process's open-file limit (which the relay and the agent
// inherit) for `n` connections and some; false when the hard limit is lower.
bool RoomFor(std::size_t n, rlim_t& hard) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  hard = lim.rlim_max;
  const rlim_t need = n + 512;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) return false;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return true;
}

// Opens `n` connections to `port` that send nothing; their local ports in
// `ports`.
std::vector<Fd> IdleConnections(std::uint16_t port, std::size_t n, std::set<std::uint16_t>* ports = nullptr) {
  std::vector<Fd> idle;
  for (std::size_t i = 0; i < n; i++) {
    Fd fd = testing::Dial(port, std::chrono::seconds(10));
    if (!fd) break;
    if (ports) ports->insert(LocalPort(fd.get()));
    idle.push_back(std::move(fd));
  }
  return idle;
}

// How many connections the relay's lines since `from` say it closed for
// sending no whole request, and in how many lines.
std::pair<std::uint64_t, std::size_t> ClosedIdle(const std::string& err, std::size_t from) {
  std::uint64_t n = 0;
  std::size_t lines = 0;
  for (std::size_t at = err.find("sent no whole request", from); at != std::string::npos;
       at = err.find("sent no whole request", at + 1)) {
    const std::size_t begin = err.rfind('\n', at) + 1;
    const std::string_view line(err.data() + begin, at - begin);
    const std::size_t c = line.find("closed ");
    if (c == std::string_view::npos) continue;
    lines++;
    if (line.substr(c).starts_with("closed a connection from ")) {
      n++;
    } else {
      n += std::stoull(std::string(line.substr(c + 7)));
    }
  }
  return {n, lines};
}

TEST(HostileClients, TwoThousandIdleConnectionsDoNotCrowdOutARealAgentAndEndAtTheirDeadline) {
  constexpr std::size_t idle_n = 2000;
  rlim_t hard = 0;
  if (!RoomFor(idle_n, hard)) GTEST_SKIP() << "needs " << idle_n + 512 << " open files; the hard limit is " << hard;
  std::vector<Fd> idle;
  std::set<std::uint16_t> ports;
  Level before;
  std::size_t from = 0;
  Clock::time_point opened;
  // The idle connections come before the agent does; the request
  // deadline leaves room for the agent and a session meanwhile.
  AgentLabOptions opts = RelayArgs({"-request-timeout", "6s"});
  opts.beforeAgent = [&](RelayProcess& r) {
    WarmUp(PortOf(r), r.proc().pid());
    before = Settled(r.proc().pid());
    from = r.proc().Err().size();
    idle = IdleConnections(PortOf(r), idle_n, &ports);
    opened = Clock::now();
  };
  AgentLab lab(opts);
  ASSERT_EQ(lab.failure(), "");
  ASSERT_EQ(idle.size(), idle_n);
  Process& relay = lab.relay().proc();
  const std::uint16_t port = PortOf(lab.relay());
  auto client = lab.NewClient();
  ExpectASessionWorks(lab, client);
  const Level peak{UsageOf(relay.pid()), MemoryOf(relay.pid())};
  // All of that while the idle ones were open.
  const auto served = Clock::now() - opened;
  EXPECT_LT(served, std::chrono::seconds(6));
  EXPECT_EQ(relay.Err().find("sent no whole request", from), std::string::npos) << relay.Err().substr(from);
  EXPECT_GE(peak.usage.fds, before.usage.fds + int(idle_n)) << Text(peak);

  auto closeAll = [](std::vector<Fd>& fds) {
    std::vector<int> raw;
    for (const auto& fd : fds) raw.push_back(fd.get());
    auto closed = Dribble(raw, "", std::chrono::seconds(20));
    EXPECT_EQ(std::count(closed.begin(), closed.end(), std::nullopt), 0) << "idle connections the relay left open";
    fds.clear();
  };
  closeAll(idle);
  auto first = relay.ErrLine("closed a connection from 127.0.0.1:", std::chrono::seconds(5), from);
  ASSERT_TRUE(first) << relay.Err().substr(from);
  EXPECT_TRUE(first->ends_with(" that sent no whole request within 6s")) << *first;
  EXPECT_TRUE(ports.count(std::uint16_t(std::stoi(first->substr(first->find("127.0.0.1:") + 10))))) << *first;
  // The agent's control connection stays; the relay is back to its level
  // but for it, and for what its allocator keeps of the peak.
  const Level once = BackTo(relay.pid(), {{before.usage.fds + 1, before.usage.threads}, {}}, std::chrono::seconds(15));
  EXPECT_EQ(once.usage.fds, before.usage.fds + 1) << Text(once);
  EXPECT_EQ(once.usage.threads, before.usage.threads) << Text(once);

  // Once more: the relay keeps nothing of a flood that it did not keep of
  // the first.
  idle = IdleConnections(port, idle_n);
  ASSERT_EQ(idle.size(), idle_n);
  closeAll(idle);
  const Level twice = BackTo(relay.pid(), once, std::chrono::seconds(15));
  ExpectBack("a second 2000 idle connections", once, twice);
  // The first of the 4,000 with its address, the others counted, at most
  // one line each 10 s.
  const auto wait_end = Clock::now() + std::chrono::seconds(25);
  auto [closed_n, lines] = ClosedIdle(relay.Err(), from);
  while (closed_n < 2 * idle_n && Clock::now() < wait_end) {
    (void)relay.WaitErr("more connections that sent no whole request", std::chrono::seconds(1), relay.Err().size());
    std::tie(closed_n, lines) = ClosedIdle(relay.Err(), from);
  }
  EXPECT_EQ(closed_n, 2 * idle_n) << relay.Err().substr(from);
  EXPECT_LE(lines, 3u) << relay.Err().substr(from);
  EXPECT_EQ(CountLines(relay.Err().substr(from), "closed a connection from "), 1u) << relay.Err().substr(from);

  // And the agent, whose connection the level before did not have.
  const std::size_t gone = relay.Err().size();
  lab.agent().Signal(SIGTERM);
  EXPECT_TRUE(relay.WaitErr("agent " + lab.agentID() + " offline", std::chrono::seconds(10), gone)) << relay.Err();
  const Level after = BackTo(relay.pid(), before, std::chrono::seconds(15));
  EXPECT_EQ(after.usage, before.usage) << Text(after);
  std::printf("2000 idle connections: the agent online and a session served %.2f s after they opened; relay "
              "before %s; at the peak %s (%.1f KiB RSS each); after %s\n",
              std::chrono::duration<double>(served).count(), Text(before).c_str(), Text(peak).c_str(),
              double(peak.mem.rss_kib - before.mem.rss_kib) / double(idle_n), Text(after).c_str());
}

TEST(HostileClients, TwoThousandAgentsThatGoSilentAfterTheUpgradeAreDroppedByTheirPings) {
  constexpr std::size_t agents_n = 2000;
  rlim_t hard = 0;
  if (!RoomFor(agents_n, hard)) GTEST_SKIP() << "needs " << agents_n + 512 << " open files; the hard limit is " << hard;
  // Pinged after 2 s of silence, dropped after 4 s.
  AgentLab lab(RelayArgs({"-idle-timeout", "4s"}));
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();
  Process& relay = lab.relay().proc();
  const std::uint16_t port = PortOf(lab.relay());
  std::vector<std::string> ids;
  std::vector<std::string> requests;  // each agent's upgrade, signed once
  for (std::size_t i = 0; i < agents_n; i++) {
    auto id = identity::Generate();
    ASSERT_TRUE(id);
    ids.push_back((*id)->ID());
    auto auth = (*id)->RelayAuth("/v1/agent/" + ids.back(), std::chrono::system_clock::now());
    ASSERT_TRUE(auth);
    requests.push_back(*auth);
  }
  WarmUp(port, relay.pid());
  const Level before = Settled(relay.pid());
  Level once;
  // Twice: the second time the relay must keep nothing the first did not.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first round" : "second round");
    const std::size_t from = relay.Err().size();
    std::vector<Fd> fds;
    std::vector<int> raw;
    for (std::size_t i = 0; i < agents_n; i++) {
      fds.push_back(testing::Dial(port, std::chrono::seconds(10)));
      ASSERT_TRUE(fds.back());
      // A whole signed request each round; the relay accepts a signature
      // within its skew, so the same one serves both rounds.
      ASSERT_TRUE(Upgrade(fds.back().get(), "/v1/agent/" + ids[i], requests[i]));
      raw.push_back(fds.back().get());
    }
    const Level peak{UsageOf(relay.pid()), MemoryOf(relay.pid())};
    if (!sanitized) {
      EXPECT_GE(peak.usage.fds, before.usage.fds + int(agents_n)) << Text(peak);
    }
    // The real agent, which answers the pings, stays and serves.
    ExpectASessionWorks(lab, client);
    // Silent: they neither read the pings nor answer them.
    auto closed = Dribble(raw, "", std::chrono::seconds(20));
    EXPECT_EQ(std::count(closed.begin(), closed.end(), std::nullopt), 0) << "agents the relay kept";
    Clock::duration last{};
    for (const auto& c : closed) last = std::max(last, c.value_or(Clock::duration{}));
    for (auto end = Clock::now() + std::chrono::seconds(10);
         CountLines(relay.Err().substr(from), " offline: The socket was closed due to a timeout") < agents_n &&
         Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(CountLines(relay.Err().substr(from), " offline: The socket was closed due to a timeout"), agents_n);
    EXPECT_EQ(CountLines(relay.Err().substr(from), "agent " + lab.agentID() + " offline"), 0u);
    fds.clear();
    const Level after = BackTo(relay.pid(), before, std::chrono::seconds(15));
    EXPECT_EQ(after.usage, before.usage) << Text(after);
    std::printf("2000 silent agents, round %d: all dropped within %.1f s; relay before %s, at the peak %s, after %s\n",
                round + 1, std::chrono::duration<double>(last).count(), Text(before).c_str(), Text(peak).c_str(),
                Text(after).c_str());
    if (round == 0) {
      once = after;
    } else {
      ExpectBack("a second 2000 silent agents", once, after);
    }
  }
  ExpectASessionWorks(lab, client);
}

}  // namespace
}  // namespace kestrun::integration
