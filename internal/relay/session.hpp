// A client's session, from its admission until both directions have ended:
// it is announced on the agent's control connection, waits for the agent
// to join it (or to reject it, or for the join deadline), then passes
// every message and the end of each direction from one end to the other.
//
// A session owns its two ends and runs its own coroutines: the client's
// side (Run), which reads the client from the start, and one forwarding
// coroutine per direction (two per direction when the ends sit on two
// threads). Each of them, and each handler posted to one of its threads,
// holds the session by shared pointer; the registry holds it while it is
// pending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay/hub.hpp"
#include "relay/ws_end.hpp"

namespace kestrun::relay {

class Session : public std::enable_shared_from_this<Session> {
  struct Private {};

 public:
  // Runs a new session for the client at `client` (upgraded, on its
  // thread) with agent `agent_id`: announces it, then waits until the agent
  // joins, rejects it or does not answer in time, or the client leaves;
  // closes the client with the reason when it is not joined. Once joined it
  // sends the client "ready" and leaves the forwarding to the session's own
  // coroutines. `pair`: a pairing session, else a connection. The caller
  // holds `hub` while it awaits this; the session holds it on its own.
  static asio::awaitable<void> Run(Hub& hub, WsEndPtr client, std::string agent_id, bool pair);

  Session(Private, HubPtr hub, std::string sid, std::string agent_id, WsEndPtr client);

  const std::string& sid() const { return sid_; }
  const std::string& agent_id() const { return agent_id_; }
  // The client's thread, where the session's state lives.
  asio::any_io_executor executor() const { return client_->executor(); }

  // The outcomes of a claimed session (see Registry::Claim), callable from
  // any thread; the first one counts. Join: the agent's end, upgraded, on
  // its own thread; it is closed with 1001 when the client has gone.
  void Join(WsEndPtr agent_end);
  // The agent's end failed before its upgrade was answered.
  void FailJoin();
  // The agent rejected the session; `reason` goes to the client.
  void Reject(std::string reason);

 private:
  enum class State { waiting, joined, rejected, timed_out, failed, client_gone };
  // Messages between two threads (see session.cpp).
  struct Relayed;
  struct Handover;

  // Waits, on the client's thread, until the state leaves `waiting`.
  // Awaited only by the session's own coroutines, which hold it.
  asio::awaitable<void> WaitOutcome();
  // Ends the wait with `outcome`, unless it has ended already; on the
  // client's thread. False when it had.
  bool Settle(State outcome);

  static asio::awaitable<void> Forward(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up);
  static asio::awaitable<void> ForwardAcross(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up,
                                             beast::flat_buffer first, bool first_text, std::uint64_t msgs,
                                             std::uint64_t nbytes);
  static asio::awaitable<void> WriteAcross(std::shared_ptr<Session> s, std::shared_ptr<Handover> h, WsEndPtr from,
                                           WsEndPtr to, bool up, std::uint64_t msgs, std::uint64_t nbytes);
  // One direction has ended; the second to end logs the session's end.
  void Finish(bool up, std::uint64_t msgs, std::uint64_t nbytes);

  const HubPtr hub_;
  const std::string sid_;
  const std::string agent_id_;
  const WsEndPtr client_;

  // On the client's thread.
  State state_ = State::waiting;
  WsEndPtr agent_;
  std::string reject_reason_;
  asio::steady_timer wake_;  // expires at the join deadline; cancelled on any outcome
  std::chrono::steady_clock::time_point joined_at_;

  // Set once the session is joined: which direction ended it first.
  std::atomic<bool> ending_{false};
  std::atomic<int> alive_{2};
  // Each written by its direction, read by the one that finishes last.
  std::uint64_t up_msgs_ = 0, up_bytes_ = 0, down_msgs_ = 0, down_bytes_ = 0;
  // Why an end failed, for the line at the end; written by the direction
  // that set ending_, before it finishes. Empty after a close handshake.
  std::string why_;
  // "the client's connection ended: REASON" (or the computer's).
  void Failed(bool client, const beast::error_code& ec);
};

// A fresh random session ID: 32 hexadecimal digits.
std::string NewSessionID();

}  // namespace kestrun::relay
