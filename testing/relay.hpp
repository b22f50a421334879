// A small in-process relay for tests of whole sessions: it admits agents
// by their signed authorization and clients by a bearer token, announces
// each client to its agent with "open" (mode "pair" for pairing), answers
// a "reject" by closing the client with 4001 and the reason, and joins a
// session's two WebSockets by passing every message, and the close, from
// one to the other unchanged. It records what tests want to check.
//
// Session IDs are 36 characters whose first 8 are the decimal sequence
// number: "00000001-5e55-4a1d-8e1a-7e57ab1e0000".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "identity/identity.hpp"
#include "testing/ws_server.hpp"
#include "tunnel/relay_dial.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/ws_conn.hpp"

namespace kestrun::testing {

using namespace tunnel;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An accepted socket goes from acceptLoop to serve, which upgrades it and hands it to controlLoop,
// announce or join according to its path. A client waits in `pending` between announce and join,
// and its session ID is the link between the two. The coroutines run on several strands and meet
// only in State, whose maps, lists and counters are guarded by `mu`; the lock is always released
// before a co_await.
class TestRelay {
 public:
  explicit TestRelay(std::string token = "t0ken") : st_(std::make_shared<State>()) {
    // The token is set before the accept loop starts and not changed afterwards, which is why
    // route and token() read it without the lock.
    st_->token = std::move(token);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    // The completion handler runs whether the loop returns or throws, so the destructor's wait is
    // released in both cases.
    asio::co_spawn(st_->strand, acceptLoop(st_), [st = st_](std::exception_ptr) {
      std::lock_guard lock(st->mu);
      st->loopDone = true;
      st->cv.notify_all();
    });
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;
  ~TestRelay() {
    // The acceptor is used by the loop on this strand, so it is closed there too. Closing it makes
    // the pending accept fail, which ends the loop.
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
    std::vector<WsConnPtr> all;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait_for(lock, 10s, [&] { return st_->loopDone; });
      // Set under the same lock that takes the list: a connection whose upgrade finishes later is
      // turned away by keep() instead of being missed here.
      st_->stopped = true;
      all.swap(st_->all);
    }
    // Dropped after the lock is released, so that ending a connection cannot run into `mu`.
    for (auto& c : all) c->DropAsync();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& token() const { return st_->token; }

  // Waits until an agent's control connection is up (bounded).
  bool WaitAgent(const std::string& agentID, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(st_->mu);
    // An entry lasts only as long as its control connection, so true describes the moment of the
    // check.
    return st_->cv.wait_for(lock, limit, [&] { return st_->controls.count(agentID) != 0; });
  }
  // Waits until `n` "reject" messages have arrived (bounded).
  std::vector<control> WaitRejects(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(st_->mu);
    // The result of the wait is ignored: after a timeout the list may hold fewer than `n` entries,
    // so callers must check its size. Rejects are never removed, so `n` counts from the relay's
    // start.
    st_->cv.wait_for(lock, limit, [&] { return st_->rejects.size() >= n; });
    return st_->rejects;
  }
  // Sends clients that ask for `agentID` to the agent `to` instead (a relay
  // that hands a session to the wrong computer).
  void Alias(const std::string& agentID, const std::string& to) {
    std::lock_guard lock(st_->mu);
    // Looked up once when a client is announced, so it affects later clients only and aliases are
    // not chained.
    st_->aliases[agentID] = to;
  }
  // Agent session WebSockets opened so far.
  int SessionDials() const {
    std::lock_guard lock(st_->mu);
    return st_->sessionDials;
  }
  // Sessions announced to agents, in order.
  std::vector<std::string> Announced() const {
    std::lock_guard lock(st_->mu);
    return st_->announced;
  }

 private:
  struct Pending {
    WsConnPtr client;
    std::string agentID;
  };
  // Held by shared_ptr in each coroutine that uses it, so it can outlive the TestRelay object.
  struct State {
    Strand strand{asio::make_strand(IoContext())};
    tcp::acceptor acceptor{strand};
    std::string token;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool loopDone = false;
    bool stopped = false;
    std::vector<WsConnPtr> all;  // every connection, dropped at the end
    std::map<std::string, WsConnPtr> controls;
    // Keyed by session ID. Whichever comes first, the agent's session connection or its reject,
    // removes the entry and thereby takes the client.
    std::map<std::string, Pending> pending;
    std::map<std::string, std::string> aliases;
    std::vector<control> rejects;
    std::vector<std::string> announced;
    int sessionDials = 0;
    int nextSession = 0;

    bool keep(const WsConnPtr& c) {
      std::lock_guard lock(mu);
      if (stopped) return false;
      all.push_back(c);
      return true;
    }
  };

  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // With `<=`, a trailing slash yields a last empty part: "/v1/" gives "", "v1", "". An empty
    // path gives one empty part.
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      out.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  static bool agentAuthorized(const UpgradeRequest& req, const std::string& agentID) {
    base::Bytes spki;
    if (identity::VerifyRelayAuth(req.Header("Authorization"), req.target, nullptr, &spki)) return false;
    // A valid signature is not enough: the ID of the key that signed must be the one named in the
    // path, or one agent could connect as another.
    return identity::IDOf(spki) == agentID;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      // Each socket gets a strand of its own, and serve is spawned rather than awaited, so a slow
      // upgrade does not hold up the next accept.
      auto [ec, sock] =
          co_await st->acceptor.async_accept(asio::make_strand(IoContext()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(st, std::move(sock)), asio::detached);
    }
  }

  // What an upgrade request asks for.
  struct Route {
    // Refused is the default, so a path or credential that matches no case in route is turned
    // down.
    enum Kind { refused, controlConn, agentSession, clientConn } kind = refused;
    std::string agentID;
    std::string sid;      // agentSession
    bool pair = false;    // clientConn
  };

  static Route route(const State& st, const UpgradeRequest& r) {
    auto parts = split(r.target);  // "", "v1", kind, ID, ...
    Route out;
    if (parts.size() < 4 || parts[1] != "v1") return out;
    if (parts[2] == "agent") {
      if (!agentAuthorized(r, parts[3])) return out;
      // Only the exact lengths count: "/v1/agent/A" has 4 parts and is a control connection,
      // "/v1/agent/A/session/S" has 6 and is a session. With 5 parts the kind stays refused.
      if (parts.size() == 4) out.kind = Route::controlConn;
      if (parts.size() == 6 && parts[4] == "session") {
        out.kind = Route::agentSession;
        out.sid = parts[5];
      }
    } else if (parts.size() == 4 && (parts[2] == "pair" || parts[2] == "connect")) {
      if (r.Header("Authorization") != "Bearer " + st.token) return out;
      out.kind = Route::clientConn;
      out.pair = parts[2] == "pair";
    }
    out.agentID = parts[3];
    return out;
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    // Shared with the decider, which fills it in during the upgrade; serve reads it once
    // AcceptWsConn has returned.
    auto where = std::make_shared<Route>();
    UpgradeDecider decide = [st, where](const UpgradeRequest& r) {
      *where = route(*st, r);
      UpgradeAnswer a;
      if (where->kind == Route::refused) {
        a.status = 401;
        a.body = "unauthorized";
      }
      return a;
    };
    auto conn = co_await AcceptWsConn(std::move(sock), std::move(decide));
    if (!conn) co_return;
    WsConnPtr ws = *conn;
    if (!st->keep(ws)) {
      ws->Drop();
      co_return;
    }
    // controlLoop and join keep this coroutine busy until their connection ends. announce returns
    // as soon as the agent has been told, and the client then lives on through `pending` and
    // `all`.
    switch (where->kind) {
      case Route::controlConn:
        co_await controlLoop(st, where->agentID, ws);
        break;
      case Route::agentSession:
        co_await join(st, where->sid, ws);
        break;
      case Route::clientConn:
        co_await announce(st, where->agentID, where->pair, ws);
        break;
      case Route::refused:
        ws->Drop();
        break;
    }
  }

  static asio::awaitable<void> controlLoop(std::shared_ptr<State> st, std::string agentID, WsConnPtr ws) {
    {
      std::lock_guard lock(st->mu);
      // A second connection with the same ID replaces the first, and new sessions are announced on
      // it.
      st->controls[agentID] = ws;
      st->cv.notify_all();
    }
    std::string msg;
    for (;;) {
      auto kind = co_await ws->Read(msg, 1 << 20);
      if (!kind) break;
      auto m = decodeControl(msg);
      // Anything but a well-formed text "reject" is skipped without ending the connection.
      if (*kind != MsgKind::text || !m || m->Type != "reject") continue;
      WsConnPtr client;
      {
        std::lock_guard lock(st->mu);
        st->rejects.push_back(*m);
        st->cv.notify_all();
        auto it = st->pending.find(m->Session);
        if (it != st->pending.end()) {
          // Taken out of `pending` under the lock, so join cannot pair the same client. A reject
          // for an unknown session is still recorded above, but closes nothing.
          client = it->second.client;
          st->pending.erase(it);
        }
      }
      // Spawned on the client's executor, so the loop goes on reading while the close is under
      // way.
      if (client) asio::co_spawn(client->executor(), closeWith(client, 4001, m->Reason), asio::detached);
    }
    std::lock_guard lock(st->mu);
    // Erased only if the entry is still this connection: when an agent has reconnected, the end of
    // the old loop must not remove the new one.
    if (auto it = st->controls.find(agentID); it != st->controls.end() && it->second == ws) st->controls.erase(it);
  }

  // The parameters are taken by value because the coroutine may run detached, after its caller's
  // variables are gone.
  static asio::awaitable<void> closeWith(WsConnPtr ws, std::uint16_t code, std::string reason) {
    (void)co_await ws->Close(code, std::move(reason));
  }

  static asio::awaitable<void> announce(std::shared_ptr<State> st, std::string agentID, bool pair, WsConnPtr client) {
    WsConnPtr ctl;
    std::string sid;
    {
      std::lock_guard lock(st->mu);
      // Replaced before the lookup in `controls`, so an aliased client depends on the other agent
      // being online.
      if (auto a = st->aliases.find(agentID); a != st->aliases.end()) agentID = a->second;
      auto it = st->controls.find(agentID);
      if (it != st->controls.end()) {
        ctl = it->second;
        char num[16];
        // Incremented first, so the first session is "00000001".
        std::snprintf(num, sizeof num, "%08d", ++st->nextSession);
        sid = std::string(num) + "-5e55-4a1d-8e1a-7e57ab1e0000";
        // Registered before "open" is written, because the agent may dial back as soon as it reads
        // the message and join must then find the client.
        st->pending[sid] = Pending{client, agentID};
        st->announced.push_back(sid);
      }
    }
    if (!ctl) {
      co_await closeWith(client, 4003, "agent is offline");
      co_return;
    }
    control open{"open", sid, pair ? "pair" : "", ""};
    std::string text = encodeControl(open);
    if (auto e = co_await ctl->Write(MsgKind::text, asio::buffer(text))) co_await closeWith(client, 4003, "agent is offline");
  }

  static asio::awaitable<void> join(std::shared_ptr<State> st, std::string sid, WsConnPtr agent) {
    WsConnPtr client;
    {
      std::lock_guard lock(st->mu);
      // Counted before the lookup, so dials for unknown or already taken sessions are included.
      ++st->sessionDials;
      auto it = st->pending.find(sid);
      if (it != st->pending.end()) {
        client = it->second.client;
        // Each ID serves one dial; a second one with the same ID finds no client and is closed
        // with 1001.
        st->pending.erase(it);
      }
    }
    if (!client) {
      co_await closeWith(agent, 1001, "the client is gone");
      co_return;
    }
    static constexpr std::string_view ready = R"({"type":"ready"})";
    // Sent before either direction is forwarded, so the client sees "ready" ahead of anything from
    // the agent.
    if (auto e = co_await client->Write(MsgKind::text, asio::buffer(ready))) {
      agent->Drop();
      co_return;
    }
    // The two directions run independently, each on the executor of the connection it reads from,
    // and both hold references to the two connections.
    asio::co_spawn(client->executor(), forward(client, agent), asio::detached);
    co_await forward(agent, client);
  }

  // Passes messages from `from` to `to` until `from` ends; its close is
  // passed on with the same code and reason, a break as a drop.
  static asio::awaitable<void> forward(WsConnPtr from, WsConnPtr to) {
    std::string msg;
    for (;;) {
      auto kind = co_await from->Read(msg, 1 << 20);
      if (!kind) {
        if (const auto* c = kind.error().As<CloseError>()) {
          (void)co_await to->Close(c->code, c->reason);
        } else {
          // This coroutine runs on the executor of `from`, so the other side is ended through
          // DropAsync, whereas `from` itself is dropped directly below.
          to->DropAsync();
        }
        co_return;
      }
      // A true result is a write error: `to` can take no more, so `from` is dropped rather than
      // read any further.
      if (co_await to->Write(*kind, asio::buffer(msg))) {
        from->Drop();
        co_return;
      }
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

}  // namespace kestrun::testing

namespace kestrun::tunnel {
// The name the tunnel's tests know the test relay by.
namespace relay_testing = ::kestrun::testing;
}  // namespace kestrun::tunnel
