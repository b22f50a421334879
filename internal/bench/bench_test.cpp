// The bench's pieces: its log lines, the target server's protocol, and the
// checks that must fail when a transfer or a revocation goes wrong (an
// in-process agent behind kestrun-relay, with targets that misbehave).
#include "bench/bench.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "pairing/store.hpp"
#include "programs.hpp"
#include "testing/agent_probe.hpp"
#include "transport/runtime.hpp"

namespace kestrun::bench {
namespace {

// The agent's own operations, for the tests.
using Probe = kestrun::testing::AgentProbe;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace integration = kestrun::integration;

TEST(BenchLines, RoundTripsShowMinMedianAndMaxInTenthsOfAMillisecond) {
  struct Case {
    std::vector<nanoseconds> samples;
    std::string want;
  };
  const std::vector<Case> cases{
      {{3ms}, "round trip: min 3ms, median 3ms, max 3ms (1 samples)"},
      // Unsorted; four samples: the median is the third smallest.
      {{4ms, 1ms, 3ms, 2ms}, "round trip: min 1ms, median 3ms, max 4ms (4 samples)"},
      {{1250us, 149us, 150us}, "round trip: min 100µs, median 200µs, max 1.3ms (3 samples)"},
      {{2s, 40us, 1510us, 1490us, 700ms}, "round trip: min 0s, median 1.5ms, max 2s (5 samples)"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTripLine(c.samples), c.want);
}

TEST(BenchLines, ThroughputInWholeMebibytesAndMegabitsPerSecond) {
  EXPECT_EQ(reportLine("down", 64 << 20, 2s), "down: 64 MiB in 2s = 268.4 Mbit/s");
  EXPECT_EQ(reportLine("up", (3 << 20) / 2, 1234567us), "up: 1 MiB in 1.235s = 10.2 Mbit/s");
  EXPECT_EQ(reportLine("up", 0, 3ms), "up: 0 MiB in 3ms = 0.0 Mbit/s");
}

TEST(BenchLines, HeaderCarriesTheCountBigEndian) {
  EXPECT_EQ(header('e'), "e");
  EXPECT_EQ(header('h'), "h");
  EXPECT_EQ(streamHeader(258, 0x0a0b), std::string("s\0\0\0\0\0\0\x01\x02\0\0\0\0\0\0\x0a\x0b", 17));
  EXPECT_EQ(header('d', 0x0102030405060708), std::string("d\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  EXPECT_EQ(header('u', -2), std::string("u\xff\xff\xff\xff\xff\xff\xff\xfe", 9));
  EXPECT_EQ(header('u', 0), std::string("u\0\0\0\0\0\0\0\0", 9));
}

// ---- the target server ----

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first `n` bytes of SeededStream(seed), taken in uneven pieces.
std::string seeded(std::uint64_t seed, std::size_t n) {
  SeededStream s(seed);
  std::string out(n, '\0');
  for (std::size_t at = 0, k = 1; at < n; at += k, k++) {
    k = std::min(k, n - at);
    s.Fill(reinterpret_cast<unsigned char*>(out.data() + at), k);
  }
  return out;
}

struct Target {
  std::shared_ptr<TargetServer> server;
  std::uint16_t port = 0;
  explicit Target(TargetOptions opts = {}) {
    auto s = TargetServer::Listen(std::move(opts));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    server = *s;
    EXPECT_FALSE(serveTarget(server));
    port = static_cast<std::uint16_t>(std::stoi(server->address().substr(server->address().rfind(':') + 1)));
  }
  ~Target() {
    if (server) server->Close();
  }
};

TEST(BenchTarget, AnswersEachMode) {
  Target t;
  ASSERT_TRUE(t.server);
  EXPECT_EQ(t.server->address().rfind("127.0.0.1:", 0), 0u);
  struct Case {
    std::string send;
    std::string want;        // exactly what comes back before the end
    std::size_t wantSize = 0;  // or, for downloads, only its size
  };
  const std::vector<Case> cases{
      {header('e') + "hello", "hello"},
      {header('t') + "h", "hh"},  // each chunk twice (one byte is one chunk)
      {header('d', 0), ""},
      {header('d', 70000), "", 70000},  // more than two payload blocks
      {header('d', -5), ""},
      {header('u', 0), "\x01"},
      {header('u', 5) + "abcde", "\x01"},
      {header('u', 5) + "abcd", ""},  // no acknowledgement for a short upload
      // The SHA-256 of what came before the sender's end.
      {header('h') + "abc", unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {header('h'), unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {streamHeader(20, 7), seeded(7, 20)},
      {streamHeader(0, 7), ""},
      {"x" + std::string(8, '\0'), ""},  // an unknown mode ends the connection
      {std::string("d\0\0\0", 4), ""},  // so does a short count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.send));
    integration::Fd fd = integration::Dial(t.port, 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(integration::WriteAll(fd.get(), c.send));
    // Echo ends when the sender ends; a short header too.
    integration::ShutWrite(fd.get());
    std::string got;
    ASSERT_TRUE(integration::ReadToEnd(fd.get(), got));
    if (c.wantSize != 0) {
      EXPECT_EQ(got.size(), c.wantSize);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The bench's phone never ends its side of a download or an upload, and it
// times echo round trips one write at a time: each answer comes as soon as
// its request is complete, not at the sender's end.
TEST(BenchTarget, AnswersWithoutWaitingForTheSendersEnd) {
  Target t;
  ASSERT_TRUE(t.server);
  struct Exchange {
    std::string send;
    std::string want;          // read back before the next exchange
    std::size_t wantSize = 0;  // or, for downloads, only its size
  };
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    bool endsByItself;  // else it ends when the sender ends
  };
  const std::vector<Case> cases{
      {"echo", {{header('e') + "a", "a"}, {"bc", "bc"}, {"d", "d"}}, false},
      {"upload", {{header('u', 3) + "ab", ""}, {"c", "\x01"}}, true},
      {"download", {{header('d', blockSize + 1), "", blockSize + 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    integration::Fd fd = integration::Dial(t.port, 10s);
    ASSERT_TRUE(fd);
    for (const Exchange& x : c.exchanges) {
      ASSERT_TRUE(integration::WriteAll(fd.get(), x.send));
      std::string got(x.wantSize != 0 ? x.wantSize : x.want.size(), '\0');
      ASSERT_TRUE(integration::ReadFull(fd.get(), got.data(), got.size())) << "no answer to " << x.send.size()
                                                                           << " bytes";
      if (x.wantSize == 0) {
        EXPECT_EQ(got, x.want);
      }
    }
    if (!c.endsByItself) integration::ShutWrite(fd.get());
    std::string rest;
    EXPECT_TRUE(integration::ReadToEnd(fd.get(), rest)) << "no end";
    EXPECT_EQ(rest, "");
  }
}

// A stream ends the target's side and reads on: what comes after is in its
// connection's record, as is every byte it read.
TEST(BenchTarget, RecordsWhatEachConnectionReceived) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Served> served;
  Target t({.onServed = [&](const Served& s) {
    std::lock_guard lock(mu);
    served.push_back(s);
    cv.notify_all();
  }});
  ASSERT_TRUE(t.server);
  auto next = [&](std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return served.size() >= n; }));
    return served.size() >= n ? served[n - 1] : Served{};
  };
  {
    integration::Fd fd = integration::Dial(t.port, 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(integration::WriteAll(fd.get(), streamHeader(5000, 3)));
    std::string got;
    ASSERT_TRUE(integration::ReadToEnd(fd.get(), got)) << "the target ends its side";
    EXPECT_EQ(got, seeded(3, 5000));
    ASSERT_TRUE(integration::WriteAll(fd.get(), "still open"));
    integration::ShutWrite(fd.get());
    Served s = next(1);
    EXPECT_EQ(s.mode, 's');
    EXPECT_EQ(s.received, 17u + 10u);
    EXPECT_EQ(s.tail, "still open");
    EXPECT_TRUE(s.tailEnded);
  }
  {
    integration::Fd fd = integration::Dial(t.port, 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(integration::WriteAll(fd.get(), header('u', 3) + "abc"));
    unsigned char ack = 0;
    ASSERT_TRUE(integration::ReadFull(fd.get(), &ack, 1));
    Served s = next(2);
    EXPECT_EQ(s.mode, 'u');
    EXPECT_EQ(s.received, 12u);
    EXPECT_EQ(s.tail, "");
  }
  {
    // A connection that sends nothing.
    integration::Fd fd = integration::Dial(t.port, 10s);
    ASSERT_TRUE(fd);
    integration::ShutWrite(fd.get());
    Served s = next(3);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.received, 0u);
  }
}

TEST(BenchTarget, CloseEndsOpenConnections) {
  Target t;
  ASSERT_TRUE(t.server);
  integration::Fd fd = integration::Dial(t.port, 10s);
  ASSERT_TRUE(integration::WriteAll(fd.get(), header('e') + "x"));
  char c = 0;
  ASSERT_TRUE(integration::ReadFull(fd.get(), &c, 1));
  t.server->Close();
  std::string rest;
  EXPECT_TRUE(integration::ReadToEnd(fd.get(), rest));  // the end, not the 10 s limit
  EXPECT_EQ(rest, "");
}

// ---- transfers and revocation against an in-process agent ----

constexpr char token[] = "bench-test-token";

// An agent of this process online at a kestrun-relay, forwarding to
// `target`, with `phone` paired.
struct World {
  integration::RelayProcess relay{{"-token", token}};
  integration::TempDir dir;
  base::Context ctx = base::Context::Background().child();
  agent::AgentPtr agent;
  client::Client phone;
  std::thread loop;

  explicit World(const std::string& target) {
    if (!relay.ok()) {
      ADD_FAILURE() << relay.failure();
      return;
    }
    auto online = std::make_shared<std::promise<void>>();
    auto fired = std::make_shared<std::once_flag>();
    auto f = online->get_future();
    agent = makeAgent(dir.path(), target, [online, fired] { std::call_once(*fired, [&] { online->set_value(); }); });
    loop = std::thread([a = agent, c = ctx] { (void)a->Run(c); });
    if (f.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the agent did not come online";
      return;
    }
    auto c = newClient({relay.url(), token});
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return;
    }
    phone = *c;
    EXPECT_FALSE(agent->Devices->Add({"phone", phone.Identity->PublicKey(), base::NowLocal()}));
  }
  ~World() {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }

  agent::AgentPtr makeAgent(const std::string& where, const std::string& target, std::function<void()> onOnline = {}) {
    auto id = identity::Generate();
    EXPECT_TRUE(id);
    return std::make_shared<agent::Agent>(agent::Agent::Config{
        .RelayURL = relay.url(),
        .Identity = id ? *id : nullptr,
        .Devices = std::make_shared<pairing::Store>(where + "/devices.json"),
        .Name = "bench",
        .Target = target,
        .Proto = "rdp",
        .OnOnline = std::move(onOnline),
    });
  }
  const base::Bytes& key() const { return agent->Identity->PublicKey(); }
};

// A target that reads the header and then, for uploads, never answers;
// for downloads sends 100 bytes and ends the connection: in order, or (for
// counts of 2000) with a reset.
void Stingy(integration::TcpServer&, int fd) {
  char h[9];
  if (!integration::ReadFull(fd, h, sizeof h)) return;
  if (h[0] == 'd') {
    integration::WriteAll(fd, std::string(100, 'x'));
    if (header('d', 2000) == std::string_view(h, sizeof h)) {
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return;
  }
  std::string rest;
  integration::ReadToEnd(fd, rest);
}

TEST(BenchTransfers, FailWhenTheTargetFallsShort) {
  integration::TcpServer stingy(Stingy);
  World w(stingy.address());
  ASSERT_FALSE(::testing::Test::HasFailure());

  base::Error down = download(w.ctx, w.phone, w.key(), 1000);
  EXPECT_EQ(down.Message(), "download: got 100 of 1000 bytes");
  // A session that breaks off after its first bytes: the agent passes the
  // bytes on and then the break, and the phone's read fails.
  base::Error broken = download(w.ctx, w.phone, w.key(), 2000);
  EXPECT_EQ(broken.Message(), "download: End of file after 100 of 2000 bytes");
  EXPECT_FALSE(broken.Is(base::ErrEOF));

  // Even an upload of nothing waits for the acknowledgement.
  auto t0 = std::chrono::steady_clock::now();
  base::Error up = upload(w.ctx.with_timeout(transport::IoContext().get_executor(), 1500ms), w.phone, w.key(), 0);
  EXPECT_TRUE(up);
  EXPECT_EQ(up.Message().rfind("upload: no acknowledgement: ", 0), 0u) << up.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
}

TEST(BenchTransfers, MoveExactlyTheCountThroughTheBenchTarget) {
  Target t;
  ASSERT_TRUE(t.server);
  World w(t.server->address());
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3 * blockSize + 7}}) {
    EXPECT_FALSE(download(w.ctx, w.phone, w.key(), n)) << n;
    EXPECT_FALSE(upload(w.ctx, w.phone, w.key(), n)) << n;
  }
}

TEST(BenchRevocation, EndsTheSessionOrSaysWhyNot) {
  Target t;
  ASSERT_TRUE(t.server);
  World w(t.server->address());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string fp = identity::Fingerprint(w.phone.Identity->PublicKey());

  // An agent that is not the one serving the phone's session: revoking
  // there ends one session of its own, while the real one keeps echoing.
  integration::TempDir otherDir;
  agent::AgentPtr other = w.makeAgent(otherDir.path(), t.server->address());
  Probe::track(*other, fp, [] {});
  EXPECT_EQ(revokeEndsSession(w.ctx, other, w.phone, w.key()).Message(),
            "a revoked phone's open session still answers");
  Probe::track(*other, fp, [] {});
  Probe::track(*other, fp, [] {});
  EXPECT_EQ(revokeEndsSession(w.ctx, other, w.phone, w.key()).Message(), "revoking ended 2 sessions, want 1");

  EXPECT_FALSE(revokeEndsSession(w.ctx, w.agent, w.phone, w.key()));
  auto left = w.agent->Devices->Devices();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace kestrun::bench
