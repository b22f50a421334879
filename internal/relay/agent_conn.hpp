// One agent's control connection: its place in the registry, the queue of
// what the relay sends on it ("open" for each new session, a close when a
// newer connection replaces it) and the loop that reads the agent's
// rejections.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/hub.hpp"
#include "relay/ws_end.hpp"

namespace kestrun::relay {

// Lifetime: the registry holds the connection while it is its agent's
// current one; Run's coroutine, and each handler and write loop it
// queues, hold it by shared pointer.
class AgentConn : public std::enable_shared_from_this<AgentConn> {
 public:
  AgentConn(HubPtr hub, std::string id, WsEndPtr ws);

  const std::string& id() const { return id_; }

  // Makes this the agent's control connection (before its upgrade is
  // answered, so that a client admitted right after the agent sees its
  // handshake finish finds it) and closes the one it replaces.
  void Register(const std::string& peer);
  // Leaves the registry unless a newer connection replaced this one; true
  // when it did.
  bool Unregister();

  // Queues a text message or (once) a close; both callable from any thread.
  // Nothing is sent before Run(). An agent whose queue is full (it does
  // not read) is dropped.
  void Send(std::string text) { Queue(Item{std::move(text), std::nullopt}); }
  void CloseAsync(websocket::close_reason cr) { Queue(Item{{}, cr}); }

  // Once the upgrade is answered, on the connection's thread: sends what
  // is queued and reads the agent's messages until the connection ends,
  // then leaves the registry and logs why it ended.
  static asio::awaitable<void> Run(std::shared_ptr<AgentConn> self);

 private:
  struct Item {
    std::string text;
    std::optional<websocket::close_reason> close;
  };
  void Queue(Item item);
  void Kick();
  static asio::awaitable<void> WriteLoop(std::shared_ptr<AgentConn> self);

  const HubPtr hub_;
  const std::string id_;
  const WsEndPtr ws_;

  // On the connection's thread.
  std::deque<Item> outbox_;
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;
  beast::error_code write_error_;  // why the write loop dropped the connection
};

}  // namespace kestrun::relay
