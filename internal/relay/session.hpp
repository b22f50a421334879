// A client's session, from its admission until both directions have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "relay/ws_end.hpp"

namespace kestrun::relay {

struct Session {
  enum class State { waiting, joined, rejected, timed_out, failed, client_gone };

  Session(std::string i, std::string a, bool p, WsEndPtr c)
      : sid(std::move(i)), agent_id(std::move(a)), pair(p), client(std::move(c)), wake(client->executor()) {}

  const std::string sid;
  const std::string agent_id;
  const bool pair;
  const WsEndPtr client;

  // On the client's thread.
  State state = State::waiting;
  WsEndPtr agent;
  std::string reject_reason;
  asio::steady_timer wake;  // expires at the join deadline; cancelled on any outcome
  std::chrono::steady_clock::time_point joined_at;

  // Waits, on the client's thread, until the state leaves `waiting`.
  asio::awaitable<void> WaitOutcome() {
    while (state == State::waiting) {
      auto [ec] = co_await wake.async_wait(use_tuple);
      if (!ec && state == State::waiting) state = State::timed_out;
    }
  }

  // Set once the session is joined: which direction ended it first.
  std::atomic<bool> ending{false};
  std::atomic<int> alive{2};
  std::uint64_t up_msgs = 0, up_bytes = 0, down_msgs = 0, down_bytes = 0;
};

// A fresh random session ID: 32 hexadecimal digits.
std::string NewSessionID();

}  // namespace kestrun::relay
