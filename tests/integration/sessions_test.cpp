// Remote sessions end to end: an in-process client, kestrun-relay and
// `kestrun-agent run` forwarding to a local target server.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "identity/identity.hpp"
#include "transport/tls.hpp"

namespace kestrun::integration {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every copy down several times over.
constexpr std::uint64_t bulkSize = 16ull << 20;
#else
constexpr std::uint64_t bulkSize = 64ull << 20;
#endif

// Sends `size` bytes of DataStream(seed) in chunks of 48 KiB (not a
// multiple of anything the tunnel uses).
bool SendData(int fd, std::uint64_t size, std::uint64_t seed) {
  DataStream data(seed);
  std::vector<unsigned char> buf(48 * 1024);
  while (size > 0) {
    std::size_t k = size < buf.size() ? static_cast<std::size_t>(size) : buf.size();
    data.Fill(buf.data(), k);
    if (!WriteAll(fd, buf.data(), k)) return false;
    size -= k;
  }
  return true;
}

// Reads to the end of data; the byte count and SHA-256.
bool HashToEnd(int fd, std::uint64_t& n, Digest& d) {
  Sha256 h;
  std::vector<unsigned char> buf(1 << 16);
  n = 0;
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(r));
    n += static_cast<std::uint64_t>(r);
  }
  d = h.Final();
  return true;
}

TEST(Sessions, BytesRoundTripAndTheAgentLogsTheSession) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient("Ann's phone");
  auto v = lab.Open(client);
  ASSERT_TRUE(v) << v.error().Message();

  ASSERT_TRUE(WriteAll((*v)->fd(), bench::header('e') + "hello"));
  char back[5];
  ASSERT_TRUE(ReadFull((*v)->fd(), back, 5));
  EXPECT_EQ(std::string(back, 5), "hello");
  EXPECT_TRUE(lab.agent().WaitErr("Ann's phone connected", 5s)) << lab.agent().Err();

  ShutWrite((*v)->fd());
  std::string rest;
  EXPECT_TRUE(ReadToEnd((*v)->fd(), rest));
  EXPECT_EQ(rest, "");
  auto r = (*v)->Finish(20s);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Up, 6);
  EXPECT_EQ(r.stats.Down, 5);
  // The agent counts the same bytes from its side.
  auto ended = lab.agent().ErrLine("Ann's phone ended after ", 10s);
  ASSERT_TRUE(ended) << lab.agent().Err();
  EXPECT_NE(ended->find("(up 5 B, down 6 B); closed normally"), std::string::npos) << *ended;
}

TEST(Sessions, BulkDataArrivesIntactEachWayAndHalfClosesCarry) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();

  {
    SCOPED_TRACE("client to target, then the client half-closes");
    auto v = lab.Open(client);
    ASSERT_TRUE(v) << v.error().Message();
    int fd = (*v)->fd();
    ASSERT_TRUE(WriteAll(fd, bench::header('h')));
    ASSERT_TRUE(SendData(fd, bulkSize, 7));
    ShutWrite(fd);
    // The target saw the end of data and still got its answer through.
    Digest got{};
    ASSERT_TRUE(ReadFull(fd, got.data(), got.size()));
    EXPECT_EQ(got, ExpectedDigest(7, bulkSize));
    std::string rest;
    EXPECT_TRUE(ReadToEnd(fd, rest));
    EXPECT_EQ(rest, "");
    auto r = (*v)->Finish(20s);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.stats.Up, static_cast<std::int64_t>(bulkSize + 1));
  }
  {
    SCOPED_TRACE("target to client, then the target half-closes");
    auto v = lab.Open(client);
    ASSERT_TRUE(v) << v.error().Message();
    int fd = (*v)->fd();
    ASSERT_TRUE(WriteAll(fd, bench::streamHeader(bulkSize, 11)));
    std::uint64_t n = 0;
    Digest got{};
    ASSERT_TRUE(HashToEnd(fd, n, got));
    EXPECT_EQ(n, bulkSize);
    EXPECT_EQ(got, ExpectedDigest(11, bulkSize));
    // The client's direction stays open after the target's end.
    ASSERT_TRUE(WriteAll(fd, "still open"));
    ShutWrite(fd);
    auto r = (*v)->Finish(20s);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(lab.target().WaitDone(2, std::chrono::seconds(10)));
    EXPECT_EQ(lab.target().tail(), "still open");
  }
}

struct RefusalCase {
  const char* name;
  bool paired;       // the client's key is in devices.json
  bool otherKey;     // the client pins a key the computer does not have,
                     // and a lying relay sends it to this computer anyway
  const base::Error* want;
};

TEST(Sessions, RefusedClientsNeverReachTheTarget) {
  const RefusalCase cases[] = {
      {"key not in devices.json", false, false, &transport::ErrNotPaired},
      {"computer's key differs from the pinned one", true, true, &transport::ErrWrongAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLab lab;
    ASSERT_EQ(lab.failure(), "");
    auto client = lab.NewClient("Phone", c.paired);
    base::Bytes pinned = lab.agentKey();
    std::unique_ptr<RoutingProxy> proxy;
    if (c.otherKey) {
      auto other = identity::Generate();
      ASSERT_TRUE(other);
      pinned = (*other)->PublicKey();
      proxy = std::make_unique<RoutingProxy>(std::stoi(lab.relay().port()), "/v1/connect/" + (*other)->ID(),
                                             "/v1/connect/" + lab.agentID());
      client.Relay.URL = proxy->url();
    }
    auto remote = client.OpenBlocking(lab.ctx, pinned);
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().Is(*c.want)) << remote.error().Message();
    // The agent connects the target before the handshake and closes it
    // again without passing a byte.
    ASSERT_TRUE(lab.target().WaitDone(1, std::chrono::seconds(20)));
    EXPECT_EQ(lab.target().received(), 0u);
    EXPECT_TRUE(lab.agent().WaitErr(": refused: ", 10s)) << lab.agent().Err();
    EXPECT_EQ(lab.agent().Err().find(" connected"), std::string::npos) << lab.agent().Err();
  }
}

TEST(Sessions, NothingListeningOnTheTarget) {
  AgentLabOptions opts;
  opts.noTarget = true;
  AgentLab lab(opts);
  ASSERT_EQ(lab.failure(), "");
  auto client = lab.NewClient();
  auto remote = client.OpenBlocking(lab.ctx, lab.agentKey());
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().Message().find("nothing is listening on " + lab.targetAddress()), std::string::npos)
      << remote.error().Message();
  // The agent logs before it rejects, but its standard error reaches this
  // process through a reader of its own: wait for the line.
  ASSERT_TRUE(lab.agent().WaitErr("cannot reach " + lab.targetAddress() + ": ", 20s)) << lab.agent().Err();
  auto log = lab.agent().Err();
  EXPECT_EQ(CountLines(log, "cannot reach " + lab.targetAddress() + ": "), 1u) << log;
  EXPECT_EQ(CountLines(log, "session "), 1u) << log;
}

}  // namespace
}  // namespace kestrun::integration
