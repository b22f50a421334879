// What every connection of one relay shares: its settings, the admission
// rules, the agent registry, the draining flag, the counters and the log.
//
// Each connection being served, agent control connection and session
// holds the hub by shared pointer, and so does every handler and spawned
// coroutine of theirs, so that none depends on how long the RelayServer
// object lives; the stages a coroutine awaits take it by reference from
// the one that holds it. The registry holds agents' control connections
// and pending sessions, which hold the hub in turn: each leaves the
// registry when it ends or is joined, and RelayServer::Stop clears the
// registry of those still in it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay/admission.hpp"
#include "relay/registry.hpp"
#include "relay/relay.hpp"

namespace kestrun::relay {

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // `tls`: the server's TLS context for wss, none for ws.
  Hub(Options o, std::optional<boost::asio::ssl::context> tls);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const Options opts;
  const Admission admission;
  // The TLS context every accepted connection's handshake uses (a TLS
  // stream takes it by non-const reference; nothing changes it).
  std::optional<boost::asio::ssl::context> tls;
  Registry registry;
  std::atomic<bool> draining{false};  // Drain() or Stop() has begun

  std::atomic<std::uint64_t> agents_online{0}, sessions_active{0}, sessions_started{0}, sessions_joined{0},
      sessions_ended{0}, messages{0}, bytes{0}, refused{0};

  // The counters now (relaxed reads; each is exact, together they are
  // a near snapshot).
  Counters Snapshot() const;

  void Log(std::string_view msg) const {
    if (opts.logf) opts.logf(msg);
  }

  // Logs a connection closed because it sent no whole request (and no TLS
  // handshake) within opts.request_timeout: the first with its peer
  // address, then at most one line per requestTimeoutReport counting the
  // others ("closed 37 more connections that sent no whole request within
  // 10s"), so that a flood of such peers cannot flood the log. `ex`: the
  // connection's thread, where the count is logged when its time comes.
  void RequestTimedOut(const std::string& peer, const boost::asio::any_io_executor& ex);
  // Logs the count not yet logged (at the relay's stop).
  void FlushRequestTimeouts();

  // Spawns a coroutine whose escaping exception is logged, not rethrown.
  // Its completion holds the hub.
  template <class Executor, class Awaitable>
  void Spawn(Executor ex, Awaitable aw) {
    boost::asio::co_spawn(ex, std::move(aw), [hub = shared_from_this()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        hub->Log(std::string("internal error: ") + x.what());
      }
    });
  }

 private:
  // Connections closed for sending no whole request, not logged yet; the
  // time before which no line is logged; whether a coroutine waits to log.
  std::mutex timeouts_mu_;
  std::uint64_t timeouts_pending_ = 0;
  std::chrono::steady_clock::time_point timeouts_quiet_until_{};
  bool timeouts_flush_armed_ = false;
};

using HubPtr = std::shared_ptr<Hub>;

}  // namespace kestrun::relay
