// The agent registry: each online agent's control connection, and the
// sessions announced to an agent that it has not joined yet.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrun::relay {

class AgentConn;
class Session;

// Thread-safe; its lock is never held across I/O or a log line. What it
// holds holds the relay's hub: Clear() at the relay's stop lets go of it.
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
