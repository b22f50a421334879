// The FIFO queue in which a WebSocket's writers (messages, pings, the close
// handshake) take turns. Beast allows one write at a time; the writers of a
// connection queue here so that concurrent ones go out one after another,
// in the order they came. Not for users of WsConn: include
// transport/ws_conn.hpp.
#pragma once

#include <chrono>
#include <deque>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/ws_conn.hpp"

namespace kestrun::transport::ws_detail {

using SteadyClock = std::chrono::steady_clock;

// One holds the turn at a time, the others wait in order. Strand-bound,
// like the connection that owns it: every call runs on `strand`.
class WriteTurns {
 public:
  explicit WriteTurns(Strand strand) : strand_(strand) {}
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // Waits for the turn: true once it is ours, false when `deadline` passed
  // first, the caller was cancelled or the queue was abandoned.
  asio::awaitable<bool> Enter(SteadyClock::time_point deadline);
  // Ends the turn, handing it to the longest waiter.
  void Leave();
  // Wakes every waiter without the turn (the connection is gone).
  void Abandon();

 private:
  struct Waiter {
    Waiter(Strand s, SteadyClock::time_point at) : timer(s, at) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  Strand strand_;
  bool busy_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace kestrun::transport::ws_detail
