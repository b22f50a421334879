// The agent registry: each online agent's control connection, and the
// sessions announced to an agent that it has not joined yet.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/relay.hpp"
#include "relay/ws_end.hpp"

namespace kestrun::relay {

struct Session;

// One agent's control connection and the queue of what the relay sends on
// it.
class AgentConn : public std::enable_shared_from_this<AgentConn> {
 public:
  AgentConn(RelayServer::Impl* r, std::string i, WsEndPtr w) : relay(r), id(std::move(i)), ws(std::move(w)) {}

  // Queues a text message or (once) a close; both callable from any thread.
  // Nothing is sent before Start(). An agent whose queue is full (it does
  // not read) is dropped.
  void Send(std::string text) { Queue(Item{std::move(text), std::nullopt}); }
  void CloseAsync(websocket::close_reason cr) { Queue(Item{{}, cr}); }
  // Once the upgrade is answered; on the connection's thread.
  void Start();

  RelayServer::Impl* const relay;
  const std::string id;
  const WsEndPtr ws;

 private:
  struct Item {
    std::string text;
    std::optional<websocket::close_reason> close;
  };
  void Queue(Item item);
  void Kick();
  asio::awaitable<void> WriteLoop();

  // On the connection's thread.
  std::deque<Item> outbox_;
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

// Thread-safe; its lock is never held across I/O.
class Registry {
 public:
  // Makes `conn` its agent's control connection; returns the one it
  // replaces, if any.
  std::shared_ptr<AgentConn> Register(const std::shared_ptr<AgentConn>& conn);
  // Removes `conn` unless a newer connection replaced it; true when removed.
  bool Unregister(const std::shared_ptr<AgentConn>& conn);
  bool Online(const std::string& id) const;

  // When s's agent is online: keeps `s` as pending and returns the agent's
  // control connection, which is to announce it. Null otherwise.
  std::shared_ptr<AgentConn> Announce(const std::shared_ptr<Session>& s);
  // Takes the pending session `sid` of agent `agent_id` (null when there is
  // none): a session is joined, or rejected, at most once.
  std::shared_ptr<Session> Claim(const std::string& agent_id, const std::string& sid);
  // Removes `s` if it is still pending.
  void Forget(const std::shared_ptr<Session>& s);

  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<AgentConn>> agents_;
  std::unordered_map<std::string, std::shared_ptr<Session>> pending_;
};

}  // namespace kestrun::relay
