// Whole sessions: an agent and a client meeting at an in-process relay,
// with a local echo server as the remote-desktop target.
#include "client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "session/session_protocol.hpp"
#include "testing/await.hpp"
#include "testing/net.hpp"
#include "testing/relay.hpp"
#include "testing/tcp.hpp"
#include "transport/relay_dial.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

namespace kestrun::client {

namespace asio = boost::asio;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun::testing::LocalRelay;
using kestrun::testing::TcpServer;

identity::IdentityPtr newIdentity() {
  auto id = identity::Generate();
  if (!id) std::abort();
  return *id;
}

// A viewer connection piped through a session: the test talks to `fd`,
// the pipe serves the other end on its own thread.
class Viewer {
 public:
  Viewer(const base::Context& ctx, transport::RemotePtr remote) {
    kestrun::testing::Fd mine, served;
    if (!kestrun::testing::TcpPair(mine, served, 10s)) std::abort();
    fd = mine.release();
    pipe_ = std::thread([this, ctx, s = served.release(), remote] { result = PipeBlocking(ctx, s, remote); });
  }
  ~Viewer() {
    ::shutdown(fd, SHUT_RDWR);
    if (pipe_.joinable()) pipe_.join();
    ::close(fd);
  }
  // Sends `data` and reads as many bytes back (fewer on failure). Sending
  // runs beside the reading, so no buffer along the way has to hold it all.
  std::string RoundTrip(const std::string& data) {
    std::thread sender([&] { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    std::string got;
    char buf[16384];
    while (got.size() < data.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    return got;
  }
  // Waits for the pipe to end (its end of the connection is then closed).
  void Join() { pipe_.join(); }

  int fd = -1;
  transport::PipeResult result;

 private:
  std::thread pipe_;
};

// An agent online at an in-process relay, forwarding to an echo server,
// and a client with an identity of its own.
class World {
 public:
  // The agent runs with `options`.
  explicit World(const agent::Agent::Options& options = {}) {
    dir_ = fs::temp_directory_path() / ("kestrun-sess-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    fs::create_directories(dir_);
    agent = std::make_shared<agent::Agent>(agent::Agent::Config{
        .RelayURL = relay.url(),
        .Identity = newIdentity(),
        .Devices = std::make_shared<pairing::Store>((dir_ / "devices.json").string()),
        .Name = "Studio Mac",
        .Target = echo.address(),
        .Proto = "vnc",
        // Sessions hold the agent and may log after this world is gone.
        .Logf =
            [log = log_](std::string_view line) {
              std::lock_guard lock(log->mu);
              if (std::getenv("KESTRUN_TEST_LOG")) {
                std::fprintf(stderr, "agent: %.*s\n", int(line.size()), line.data());
              }
              log->lines.emplace_back(line);
            },
        .options = options,
    });
    runner_ = std::thread([this] { (void)agent->Run(root_); });
    if (!relay.WaitAgent(agent->Identity->ID())) ADD_FAILURE() << "agent did not come online";
    client.Relay = Relay{relay.url(), relay.token()};
    client.Identity = newIdentity();
  }
  ~World() {
    root_.cancel();
    runner_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void PairDirectly(const identity::IdentityPtr& id, const std::string& name) {
    auto e = agent->Devices->Add(pairing::Device{name, id->PublicKey(), base::NowLocal()});
    ASSERT_FALSE(e) << e.Message();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_->mu);
    return log_->lines;
  }
  std::size_t CountLogs(const std::string& part) {
    std::size_t n = 0;
    for (auto& l : Logs()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Log lines containing `part`, waiting (at most 20 s: sanitizer builds on a
  // busy machine are slow) until there are `n`.
  std::vector<std::string> WaitLogs(const std::string& part, std::size_t n = 1) {
    std::vector<std::string> got;
    for (int i = 0; i < 800; ++i) {
      got.clear();
      for (auto& l : Logs()) {
        if (l.find(part) != std::string::npos) got.push_back(l);
      }
      if (got.size() >= n) break;
      std::this_thread::sleep_for(25ms);
    }
    return got;
  }
  // Lines that start with `prefix` followed by the tag of a session the
  // relay announced ("pairing 1a2b3c4d: ...").
  std::size_t CountTagged(const std::string& prefix) {
    auto announced = relay.Announced();
    std::size_t n = 0;
    for (auto& l : Logs()) {
      for (auto& sid : announced) n += l.rfind(prefix + sid.substr(0, 8) + ": ", 0) == 0;
    }
    return n;
  }
  base::Context Ctx() const { return root_; }

  LocalRelay relay;
  TcpServer echo{kestrun::testing::Echo};
  agent::AgentPtr agent;
  Client client;

 private:
  static inline std::atomic<int> count_{0};
  fs::path dir_;
  base::Context root_ = base::Context::Background().child();
  std::thread runner_;
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST(Session, PairedClientReachesTheTarget) {
  World w;
  w.PairDirectly(w.client.Identity, "desk");
  auto remote = w.client.OpenBlocking(w.Ctx(), w.agent->Identity->PublicKey());
  ASSERT_TRUE(remote.ok()) << remote.error().Message();
  {
    Viewer v(w.Ctx(), *remote);
    // More than one chunk and one relay message each way.
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(v.RoundTrip(data), data);
    ::shutdown(v.fd, SHUT_WR);  // the viewer ends: the session winds down
    v.Join();
    EXPECT_FALSE(v.result.err) << v.result.err.Message();
    EXPECT_EQ(v.result.stats.Up, 200000);
    EXPECT_EQ(v.result.stats.Down, 200000);
  }
  const std::string tag = w.relay.Tag(0);
  auto connected = w.WaitLogs("desk connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0], "session " + tag + ": desk connected");
  auto ended = w.WaitLogs("session " + tag + ": desk ended after ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("(up 195.3 KiB, down 195.3 KiB); closed normally"), std::string::npos) << ended[0];
}

TEST(Session, RefusedClients) {
  World w;
  const auto before = w.echo.received();
  // Not in the store: refused with bad_certificate, seen as ErrNotPaired.
  auto unpaired = w.client.OpenBlocking(w.Ctx(), w.agent->Identity->PublicKey());
  ASSERT_FALSE(unpaired.ok());
  EXPECT_TRUE(unpaired.error().Is(transport::ErrNotPaired)) << unpaired.error().Message();
  EXPECT_EQ(w.WaitLogs("session " + w.relay.Tag(0) + ": refused: device is not paired").size(), 1u);

  // A relay that hands the session to another computer: the pin fails the
  // handshake before the client could send a byte of its own.
  w.PairDirectly(w.client.Identity, "desk");
  auto impostorKey = newIdentity()->PublicKey();
  kestrun::testing::RoutingProxy proxy(w.relay.port(), "/v1/connect/" + identity::IDOf(impostorKey),
                                       "/v1/connect/" + w.agent->Identity->ID());
  Client misled = w.client;
  misled.Relay.URL = proxy.url();
  auto wrong = misled.OpenBlocking(w.Ctx(), impostorKey);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(transport::ErrWrongAgent)) << wrong.error().Message();
  EXPECT_EQ(w.WaitLogs("session " + w.relay.Tag(1) + ": refused: ").size(), 1u);

  EXPECT_EQ(w.echo.received(), before);
  EXPECT_EQ(w.CountLogs(" connected"), 0u);
}

// Clients reuse TLS settings for an agent; each must still present its own
// key: a second, unpaired client of the same agent stays refused after a
// paired one has opened a session.
TEST(Session, EachClientPresentsItsOwnKey) {
  World w;
  w.PairDirectly(w.client.Identity, "desk");
  const auto key = w.agent->Identity->PublicKey();
  auto first = w.client.OpenBlocking(w.Ctx(), key);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  Viewer v(w.Ctx(), *first);
  ASSERT_EQ(v.RoundTrip("hi"), "hi");

  Client other{w.client.Relay, newIdentity(), {}};
  auto refused = other.OpenBlocking(w.Ctx(), key);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(transport::ErrNotPaired)) << refused.error().Message();
  EXPECT_EQ(w.WaitLogs("session " + w.relay.Tag(1) + ": refused: device is not paired").size(), 1u);
}

TEST(Session, RevokingEndsLiveSessions) {
  World w;
  w.PairDirectly(w.client.Identity, "desk");
  const auto key = w.agent->Identity->PublicKey();
  auto r1 = w.client.OpenBlocking(w.Ctx(), key);
  auto r2 = w.client.OpenBlocking(w.Ctx(), key);
  ASSERT_TRUE(r1.ok() && r2.ok());
  Viewer v1(w.Ctx(), *r1), v2(w.Ctx(), *r2);
  // A round trip proves each session is past its greeting and tracked.
  ASSERT_EQ(v1.RoundTrip("one"), "one");
  ASSERT_EQ(v2.RoundTrip("two"), "two");

  const auto fp = identity::Fingerprint(w.client.Identity->PublicKey());
  EXPECT_EQ(w.agent->EndSessions(fp), 2u);
  v1.Join();
  v2.Join();
  EXPECT_EQ(w.WaitLogs("desk ended after", 2).size(), 2u);
  EXPECT_EQ(w.agent->EndSessions(fp), 0u);

  auto removed = w.agent->Devices->Remove(fp);
  ASSERT_FALSE(removed.err);
  auto again = w.client.OpenBlocking(w.Ctx(), key);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(transport::ErrNotPaired)) << again.error().Message();
}

TEST(Session, NothingListening) {
  World w;
  w.PairDirectly(w.client.Identity, "desk");
  const std::string target = "127.0.0.1:" + std::to_string(kestrun::testing::DeadPort());
  w.agent->SetTarget(target, "rdp");
  auto r = w.client.OpenBlocking(w.Ctx(), w.agent->Identity->PublicKey());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "relay closed the connection: nothing is listening on " + target + " (4001)");

  auto rejects = w.relay.WaitRejects(1);
  ASSERT_EQ(rejects.size(), 1u);
  ASSERT_EQ(w.relay.Announced().size(), 1u);
  EXPECT_EQ(rejects[0], (LocalRelay::Rejected{w.relay.Announced()[0], "nothing is listening on " + target}));
  auto lines = w.WaitLogs("cannot reach");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("session " + w.relay.Tag(0) + ": cannot reach " + target + ": dial tcp " + target + ": ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(w.relay.Joined(), 0u) << "no session WebSocket";
}

TEST(Session, StalledHandshakeIsCutOff) {
  World w(agent::Agent::Options{.handshakeTimeout = 300ms});
  w.PairDirectly(w.client.Identity, "desk");
  // A client that is let through by the relay but never starts TLS.
  auto ws = kestrun::testing::Await(Connect(w.client.Relay, "connect", w.agent->Identity->ID()), 20s);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_EQ(w.WaitLogs("session " + w.relay.Tag(0) + ": refused: context deadline exceeded").size(), 1u);
  EXPECT_EQ(w.echo.accepted(), 1);
  EXPECT_EQ(w.echo.received(), 0);
  (*ws)->DropAsync();
}

TEST(Pairing, InviteToSession) {
  World w;
  auto first = w.agent->OpenPairing();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Relay, w.relay.url());
  EXPECT_EQ(first->AgentKey, w.agent->Identity->PublicKey());
  EXPECT_EQ(first->Name, "Studio Mac");
  EXPECT_EQ(first->Proto, "vnc");
  auto invite = w.agent->OpenPairing();  // replaces the first
  ASSERT_TRUE(invite.ok());
  // The client's relay URL lacks the trailing "/" of the invite's.
  w.client.Relay.URL = w.relay.url().substr(0, w.relay.url().size() - 1);

  auto stale = w.client.PairBlocking(w.Ctx(), *first, "phone");
  EXPECT_EQ(stale.err.Message(), "this QR code is not valid any more (show a new one)");
  EXPECT_FALSE(stale.response.OK);

  auto paired = w.client.PairBlocking(w.Ctx(), *invite, "  my phone\a ");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  EXPECT_EQ(paired.response, (session::Response{true, "Studio Mac", "vnc", ""}));
  auto found = w.agent->Devices->Lookup(w.client.Identity->PublicKey());
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->device.Name, "my phone");
  const auto fp = identity::Fingerprint(w.client.Identity->PublicKey());
  EXPECT_EQ(w.WaitLogs("paired with \"my phone\" (" + fp + ")").size(), 1u);

  auto again = w.client.PairBlocking(w.Ctx(), *invite, "other");
  EXPECT_EQ(again.err.Message(), "pairing is not open on this computer (show a new QR code)");
  EXPECT_EQ(w.agent->Devices->Devices()->size(), 1u);

  auto remote = w.client.OpenBlocking(w.Ctx(), w.agent->Identity->PublicKey());
  ASSERT_TRUE(remote.ok()) << remote.error().Message();
  Viewer v(w.Ctx(), *remote);
  EXPECT_EQ(v.RoundTrip("hello"), "hello");
}

TEST(Pairing, InviteForAnotherRelay) {
  World w;
  auto invite = w.agent->OpenPairing();
  ASSERT_TRUE(invite.ok());
  invite->Relay = "wss://relay.invalid";
  auto r = w.client.PairBlocking(w.Ctx(), *invite, "phone");
  EXPECT_EQ(r.err.Message(), "this QR code is for another relay (wss://relay.invalid)");
  EXPECT_TRUE(w.relay.Announced().empty());
}

// One side of a pairing exchange that sends raw `line` bytes and returns
// what came back before the agent ended its side.
asio::awaitable<std::string> rawExchange(transport::WsConnPtr conn, identity::IdentityPtr id, base::Bytes agentKey,
                                         std::string line) {
  transport::Stream s(conn);
  auto cfg = transport::clientTLSConfig(*id, agentKey);
  auto tc = transport::TLSConn::New(*cfg, s);
  std::string got;
  if (auto e = co_await (*tc)->Handshake()) {
    got = "handshake: " + e.Message();
  } else {
    (void)co_await (*tc)->Write(asio::buffer(line));
    std::string buf(8192, '\0');
    for (int i = 0; i < 100; ++i) {
      transport::IoResult r = co_await (*tc)->Read(asio::buffer(buf));
      got.append(buf.data(), r.n);
      if (r.err) break;
    }
  }
  co_await s.Finish(transport::defaultFinishTimeout);
  co_return got;
}

asio::awaitable<std::string> rawPairingOn(Relay relay, identity::IdentityPtr id, base::Bytes agentKey,
                                          std::string line) {
  auto ws = co_await Connect(relay, "pair", identity::IDOf(agentKey));
  if (!ws) co_return "connect: " + ws.error().Message();
  transport::Strand ex = (*ws)->executor();
  co_return co_await transport::onStrand(ex, rawExchange(*ws, id, agentKey, line));
}

std::string rawPairing(World& w, const std::string& line) {
  return kestrun::testing::Await(
      rawPairingOn(w.client.Relay, w.client.Identity, w.agent->Identity->PublicKey(), line), 60s);
}

TEST(Pairing, BadRequests) {
  World w;
  const std::string notValid = R"J({"ok":false,"error":"this QR code is not valid any more (show a new one)"})J"
                               "\n";
  EXPECT_EQ(rawPairing(w, R"({"secret":"AAAA","name":"x"})"
                          "\n"),
            R"J({"ok":false,"error":"pairing is not open on this computer (show a new QR code)"})J"
            "\n");

  auto invite = w.agent->OpenPairing();
  ASSERT_TRUE(invite.ok());
  const std::string b64 = base::B64(invite->Secret);
  struct Case {
    std::string line, answer;
  } cases[] = {
      {std::string(4096, 'x'), ""},  // no line feed within 4096 bytes: no answer
      {std::string(4095, 'x') + "\n", R"({"ok":false,"error":"malformed pairing request"})"
                                      "\n"},
      {"hello\n", R"({"ok":false,"error":"malformed pairing request"})"
                  "\n"},
      {R"({"secret":5})"
       "\n",
       R"({"ok":false,"error":"malformed pairing request"})"
       "\n"},
      // Not base64url: refused without counting as one of the few tries.
      {R"({"secret":")" + b64.substr(1) + "+\"}\n", notValid},
      {R"({"secret":")" + b64.substr(1) + "/\"}\n", notValid},
      {R"({"secret":")" + b64 + "=\"}\n", notValid},
      {R"({"secret":")" + b64 + "==\"}\n", notValid},
  };
  for (const auto& c : cases) EXPECT_EQ(rawPairing(w, c.line), c.answer) << c.line.substr(0, 40);
  EXPECT_EQ(w.CountTagged("pairing "), 1u);  // the long line, and nothing else
  EXPECT_EQ(w.CountLogs("pairing refused"), 0u);
  EXPECT_TRUE(w.agent->Devices->Devices()->empty());

  auto paired = w.client.PairBlocking(w.Ctx(), *invite, "phone");
  EXPECT_FALSE(paired.err) << paired.err.Message();
}

}  // namespace
}  // namespace kestrun::client
