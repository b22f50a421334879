// What RelayServer is made of, shared by the files that implement it:
// server.cpp (start and stop), serve.cpp (connections up to the WebSocket
// upgrade), admission.cpp (deciding on a request), agents.cpp (control
// connections), session.cpp (the session join and forwarding) and
// status.cpp (/healthz and /metrics).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "relay/admission.hpp"
#include "relay/agents.hpp"
#include "relay/paths.hpp"
#include "relay/relay.hpp"
#include "relay/session.hpp"
#include "relay/ws_end.hpp"

namespace kestrun::relay {

namespace http = beast::http;
using tcp = asio::ip::tcp;

// Close codes (see relay.hpp).
inline constexpr std::uint16_t codeNoAnswer = 4000;
inline constexpr std::uint16_t codeRejected = 4001;
inline constexpr std::uint16_t codeReplaced = 4002;
inline constexpr std::uint16_t codeOffline = 4003;

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string EndpointText(const tcp::endpoint& ep);

struct RelayServer::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)), admission(opts.tokens, opts.skew, opts.clock_offset) {}

  const Options opts;
  const Admission admission;
  Registry registry;

  // One single-threaded io_context per I/O thread. A connection lives on
  // one of them (round robin); a plain session connection joins its client's
  // (see Rebind in serve.cpp), so that forwarding a message needs no
  // hand-over between threads.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    // Destroys every pending handler (and the coroutines and connections
    // they own) while all contexts still exist.
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> next_context{0};
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> metrics_acceptor;  // Options::metrics_listen
  tcp::endpoint metrics_bound;
  std::atomic<bool> draining{false};  // Drain() or Stop() has begun
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  tcp::endpoint bound;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;

  std::atomic<std::uint64_t> agents_online{0}, sessions_active{0}, sessions_started{0},
      sessions_joined{0}, sessions_ended{0}, messages{0}, bytes{0}, refused{0};

  // The counters now (relaxed reads; each is exact, together they are
  // a near snapshot).
  Counters Snapshot() const;

  void logf(std::string_view msg) const {
    if (opts.logf) opts.logf(msg);
  }

  // Spawns a coroutine whose escaping exception is logged, not rethrown.
  template <class Executor, class Awaitable>
  void Spawn(Executor ex, Awaitable aw) {
    asio::co_spawn(ex, std::move(aw), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logf(std::string("internal error: ") + x.what());
      }
    });
  }

  // serve.cpp
  // `status_only`: the metrics listener, which serves the status pages
  // (status.hpp) and nothing else.
  asio::awaitable<void> AcceptLoop(tcp::acceptor& acc, bool status_only);
  asio::awaitable<void> ServePlain(tcp::socket sock, bool status_only);
  asio::awaitable<void> ServeTLS(tcp::socket sock);
  template <class Next>
  asio::awaitable<void> ServeHTTP(Next stream, std::string peer, bool status_only = false);
  struct Decision;
  template <class Next>
  asio::awaitable<void> Upgrade(Next stream, std::string early, http::request<http::empty_body> req, Decision d,
                                std::string peer);
  template <class Next>
  asio::awaitable<void> Refuse(Next& stream, unsigned version, http::status status, std::string body,
                               bool upgrade_hint = false, bool allow_hint = false);
  // Writes one response that ends the connection, then lingers.
  template <class Next>
  asio::awaitable<void> Answer(Next& stream, unsigned version, http::status status, std::string content_type,
                               std::string body, bool upgrade_hint, bool allow_hint);

  // admission.cpp: the answer to an upgrade request, short of Beast's own
  // checks; claims the session an agent joins.
  Decision Decide(const http::request<http::empty_body>& req, const std::string& peer);

  // agents.cpp
  // Makes `conn` the agent's control connection (before its upgrade is
  // answered, so that a client admitted right after the agent sees its
  // handshake finish finds it); closes the one it replaces.
  void RegisterAgent(const std::shared_ptr<AgentConn>& conn, const std::string& peer);
  // Removes `conn` unless a newer connection replaced it; true when removed.
  bool UnregisterAgent(const std::shared_ptr<AgentConn>& conn);
  asio::awaitable<void> RunControl(std::shared_ptr<AgentConn> conn);

  // session.cpp
  asio::awaitable<void> RunClient(WsEndPtr ws, std::string id, bool pair);
  void Join(std::shared_ptr<Session> s, WsEndPtr agent_end);
  void FailJoin(std::shared_ptr<Session> s);
  void Reject(const std::string& agent_id, const std::string& sid, std::string reason);
  asio::awaitable<void> Forward(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up);
  // Forward's second half when `to` is on another thread (see session.cpp).
  struct Relayed;
  struct Handover;
  asio::awaitable<void> ForwardAcross(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up,
                                      beast::flat_buffer first, bool first_text, std::uint64_t msgs,
                                      std::uint64_t nbytes);
  asio::awaitable<void> WriteAcross(std::shared_ptr<Session> s, std::shared_ptr<Handover> q, WsEndPtr from,
                                    WsEndPtr to, bool up, std::uint64_t msgs, std::uint64_t nbytes);
  void Finish(Session& s, bool up, std::uint64_t msgs, std::uint64_t bytes);
};

struct RelayServer::Impl::Decision {
  http::status status = http::status::switching_protocols;  // else a refusal
  std::string body;
  bool upgrade_hint = false;
  bool allow_hint = false;
  Target target;
  std::shared_ptr<Session> session;  // a claimed session (join)
};

}  // namespace kestrun::relay
