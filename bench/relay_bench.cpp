// relay_bench: how fast kestrun-relay forwards between the two WebSockets of
// a session, and how much memory an idle agent connection costs it.
//
// The relay runs as a child process on loopback. Each session is a fake
// agent (control connection, then the session WebSocket) and a fake client
// (Connect), both in this process; 32 KiB binary messages go from the
// client to the agent, then the other way. Memory: the relay's resident
// set (and proportional set) before and after -agents agents (1,000 unless
// given) hold a control connection open, dialled straight to the relay.
//
//   build/bench/relay_bench
//   build/bench/relay_bench -forwarding=false -agents 10000
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/flags.hpp"
#include "bench_util.hpp"
#include "client/client.hpp"
#include "identity/identity.hpp"
#include "proc_usage.hpp"
#include "programs.hpp"
#include "testing/ws_server.hpp"
#include "transport/relay_dial.hpp"
#include "transport/spawn.hpp"

namespace kestrun::bench {
namespace {

namespace asio = boost::asio;
using integration::CountLines;
using integration::RelayProcess;
using transport::WsConnPtr;

constexpr char token[] = "bench-token";
constexpr std::size_t messageSize = 32 * 1024;
// Bytes per direction: one session alone, and each of the 16 together.
constexpr std::uint64_t singleBytes = 1024ull << 20;
constexpr std::uint64_t eachOf16Bytes = 128ull << 20;

asio::awaitable<base::Result<WsConnPtr>> DialAgent(std::string url, identity::IdentityPtr id, std::string path) {
  auto auth = id->RelayAuth(path, std::chrono::system_clock::now());
  if (!auth) co_return auth.error();
  co_return co_await transport::dialRelay(url, path, *auth);
}

struct Session {
  identity::IdentityPtr id;
  WsConnPtr control, agent, client;
};

// The agent's part of joining: waits for "open" on the control connection
// and dials that session. Runs on the control connection's strand.
asio::awaitable<base::Result<WsConnPtr>> AgentJoin(std::string url, identity::IdentityPtr id, WsConnPtr control) {
  std::string text;
  for (;;) {
    auto kind = co_await control->Read(text, 1 << 20);
    if (!kind) co_return kind.error();
    auto m = transport::decodeControl(text);
    if (m && m->Type == "open" && !m->Session.empty()) {
      // On a strand of its own, as the agent runs each session.
      co_return co_await transport::onStrand(asio::make_strand(transport::IoContext()),
                                             DialAgent(url, id, "/v1/agent/" + id->ID() + "/session/" + m->Session));
    }
  }
}

// A joined session: the agent's control connection announces the client,
// the agent joins, the client sees "ready".
Session Join(const std::string& url) {
  Session s;
  auto id = identity::Generate();
  if (!id) Fail(id.error().Message());
  s.id = *id;
  auto control = Run(DialAgent(url, s.id, "/v1/agent/" + s.id->ID()));
  if (!control) Fail("agent control connection: " + control.error().Message());
  s.control = *control;
  auto client = asio::co_spawn(
      transport::IoContext(),
      [url, agentID = s.id->ID()]() -> asio::awaitable<std::optional<base::Result<WsConnPtr>>> {
        // Named arguments: g++ 12 mishandles temporaries in a co_await.
        client::Relay relay{url, token};
        std::string mode = "connect";
        co_return co_await client::Connect(relay, mode, agentID);
      },
      asio::use_future);
  auto agent = Run(AgentJoin(url, s.id, s.control), s.control->executor());
  if (!agent) Fail("agent session connection: " + agent.error().Message());
  s.agent = *agent;
  auto c = *client.get();
  if (!c) Fail("client connection: " + c.error().Message());
  s.client = *c;
  return s;
}

asio::awaitable<base::Error> Send(WsConnPtr ws, std::uint64_t bytes) {
  std::string msg(messageSize, 'x');
  for (std::uint64_t sent = 0; sent < bytes; sent += messageSize) {
    base::Error err = co_await ws->Write(transport::MsgKind::binary, asio::buffer(msg));
    if (err) co_return err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Receive(WsConnPtr ws, std::uint64_t bytes, Clock::time_point* end) {
  std::string msg;
  for (std::uint64_t got = 0; got < bytes;) {
    auto kind = co_await ws->Read(msg, 1 << 20);
    if (!kind) co_return kind.error();
    got += msg.size();
  }
  *end = Clock::now();
  co_return base::Error();
}

// Moves `bytes` from each `from` to its `to` at once; the time until the
// last receiver had everything.
Clock::duration Transfer(const std::vector<std::pair<WsConnPtr, WsConnPtr>>& pairs, std::uint64_t bytes) {
  std::vector<Clock::time_point> ends(pairs.size());
  std::vector<std::future<base::Error>> futs;
  auto start = Clock::now();
  for (std::size_t i = 0; i < pairs.size(); i++) {
    auto [from, to] = pairs[i];
    futs.push_back(asio::co_spawn(from->executor(), Send(from, bytes), asio::use_future));
    futs.push_back(asio::co_spawn(to->executor(), Receive(to, bytes, &ends[i]), asio::use_future));
  }
  for (auto& f : futs) {
    base::Error err = f.get();
    if (err) Fail("transfer: " + err.Message());
  }
  return *std::max_element(ends.begin(), ends.end()) - start;
}

// A WebSocket pair without a relay between: a client dialled straight to
// an in-process server end. It measures this program's own ceiling.
std::pair<WsConnPtr, WsConnPtr> DirectPair() {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      transport::IoContext(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(acceptor->local_endpoint().port());
  auto server = asio::co_spawn(
      transport::IoContext(),
      [acceptor]() -> asio::awaitable<std::optional<base::Result<WsConnPtr>>> {
        auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::Result<WsConnPtr>(base::FromCode(ec));
        sock.set_option(asio::ip::tcp::no_delay(true));
        co_return co_await testing::AcceptWsConn(std::move(sock));
      },
      asio::use_future);
  transport::DialTarget target{false, "127.0.0.1", port, "127.0.0.1:" + port, "/"};
  transport::DialOptions opts;
  opts.read_limit = 1 << 20;
  auto client = Run(transport::DialWsConn(target, opts));
  if (!client) Fail("direct dial: " + client.error().Message());
  auto srv = *server.get();
  if (!srv) Fail("direct accept: " + srv.error().Message());
  (*srv)->SetReadLimit(1 << 20);
  return {*client, *srv};
}

void Forwarding(const std::string& url) {
  std::printf("Forwarding between the two WebSockets of a session (32 KiB binary messages)\n\n");
  std::printf("%-10s %-16s %12s %12s %10s\n", "sessions", "direction", "MiB moved", "MiB/s", "Gbit/s");
  {
    auto [c, s] = DirectPair();
    for (bool up : {true, false}) {
      auto d = Transfer({{up ? c : s, up ? s : c}}, singleBytes);
      double total = static_cast<double>(singleBytes);
      std::printf("%-10s %-16s %12.0f %12.0f %10.2f\n", "no relay", up ? "client to server" : "server to client",
                  total / (1 << 20), MiBps(total, d), Gbps(total, d));
    }
    c->DropAsync();
    s->DropAsync();
  }
  for (int n : {1, 16}) {
    std::vector<Session> sessions;
    for (int i = 0; i < n; i++) sessions.push_back(Join(url));
    std::uint64_t each = n == 1 ? singleBytes : eachOf16Bytes;
    for (bool up : {true, false}) {
      std::vector<std::pair<WsConnPtr, WsConnPtr>> pairs;
      for (auto& s : sessions) pairs.emplace_back(up ? s.client : s.agent, up ? s.agent : s.client);
      auto d = Transfer(pairs, each);
      double total = static_cast<double>(each) * n;
      std::printf("%-10d %-16s %12.0f %12.0f %10.2f\n", n, up ? "client to agent" : "agent to client",
                  total / (1 << 20), MiBps(total, d), Gbps(total, d));
    }
    for (auto& s : sessions) {
      for (auto& ws : {s.client, s.agent, s.control}) ws->DropAsync();
    }
  }
}

// Keeps reading a control connection (so the relay's pings are answered)
// until it fails.
asio::awaitable<void> Hold(WsConnPtr ws) {
  std::string msg;
  for (;;) {
    auto kind = co_await ws->Read(msg, 1 << 20);
    if (!kind) co_return;
  }
}

void IdleMemory(RelayProcess& relay, int idleAgents) {
  std::vector<identity::IdentityPtr> ids;
  for (int i = 0; i < idleAgents; i++) {
    auto id = identity::Generate();
    if (!id) Fail(id.error().Message());
    ids.push_back(*id);
  }
  auto before = integration::RSSKiB(relay.proc().pid());
  if (!before) Fail("cannot read the relay's memory use");
  const long pssBefore = integration::PSSKiB(relay.proc().pid());
  const auto dialStart = Clock::now();

  std::vector<WsConnPtr> conns;
  constexpr int batch = 50;
  for (int i = 0; i < idleAgents; i += batch) {
    std::vector<std::future<std::optional<base::Result<WsConnPtr>>>> futs;
    for (int j = i; j < i + batch && j < idleAgents; j++) {
      futs.push_back(asio::co_spawn(
          transport::IoContext(),
          [url = relay.url(), id = ids[j]]() -> asio::awaitable<std::optional<base::Result<WsConnPtr>>> {
            co_return co_await DialAgent(url, id, "/v1/agent/" + id->ID());
          },
          asio::use_future));
    }
    for (auto& f : futs) {
      auto r = *f.get();
      if (!r) Fail("agent connection: " + r.error().Message());
      asio::co_spawn((*r)->executor(), Hold(*r), asio::detached);
      conns.push_back(*r);
    }
  }
  const double dialled = Seconds(Clock::now() - dialStart);
  // Every agent is announced as online by the relay before it settles.
  auto deadline = Clock::now() + 30s + std::chrono::milliseconds(idleAgents * 3);
  while (CountLines(relay.proc().Err(), " online from ") < static_cast<std::size_t>(idleAgents) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::size_t online = CountLines(relay.proc().Err(), " online from ");
  std::this_thread::sleep_for(500ms);
  auto after = integration::RSSKiB(relay.proc().pid());
  if (!after) Fail("cannot read the relay's memory use");
  const long pssAfter = integration::PSSKiB(relay.proc().pid());

  std::printf("\nMemory of idle agent connections (kestrun-relay's resident set)\n\n");
  std::printf("%-28s %10s of %d (dialled in %.1f s)\n", "agents online", std::to_string(online).c_str(), idleAgents,
              dialled);
  std::printf("%-28s %10s %10s\n", "", "RSS", "PSS");
  std::printf("%-28s %6ld KiB %6ld KiB\n", "before", *before, pssBefore);
  std::printf("%-28s %6ld KiB %6ld KiB\n", "after", *after, pssAfter);
  std::printf("%-28s %6.1f KiB %6.1f KiB\n", "per agent connection", static_cast<double>(*after - *before) / idleAgents,
              static_cast<double>(pssAfter - pssBefore) / idleAgents);
  for (auto& c : conns) c->DropAsync();
}

}  // namespace
}  // namespace kestrun::bench

int main(int argc, char** argv) {
  using namespace kestrun;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet fs("relay_bench");
  auto* threads = fs.Int("relay-threads", 0, "kestrun-relay's -threads (0: its default)");
  auto* agents = fs.Int("agents", 1000, "idle agents for the memory figure");
  auto* forwarding = fs.Bool("forwarding", true, "measure the forwarding rate first");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*agents < 1 || *agents > 100000) bench::Fail("-agents must be between 1 and 100000");
  const int idleAgents = static_cast<int>(*agents);
  std::vector<std::string> relayArgs{"-token", bench::token, "-threads", std::to_string(*threads)};
  rlim_t files = bench::RaiseOpenFiles();
  // The relay and this program each hold one socket per agent.
  if (files < static_cast<rlim_t>(idleAgents) + 200) {
    bench::Fail("the open-file limit (" + std::to_string(files) + ") is too low for " +
                std::to_string(idleAgents) + " agents; raise it (ulimit -n)");
  }
  integration::RelayProcess relay(relayArgs);
  if (!relay.ok()) bench::Fail(relay.failure());
  std::printf("kestrun-relay on %s (-threads %lld), %u hardware threads\n\n", relay.address().c_str(),
              static_cast<long long>(*threads), std::thread::hardware_concurrency());
  if (*forwarding) bench::Forwarding(relay.url());
  // A fresh relay for the memory figure, untouched by the transfers.
  integration::RelayProcess idle(relayArgs);
  if (!idle.ok()) bench::Fail(idle.failure());
  bench::IdleMemory(idle, idleAgents);
  return 0;
}
