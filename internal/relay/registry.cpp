/*
 * Keeps two maps under one mutex: agents by their ID, and sessions by session ID while they wait
 * for the agent. Announce files a session only while its agent is in the first map; Claim or
 * Forget takes it out again, and Clear empties both.
 */
#include "relay/registry.hpp"

#include "relay/agent_conn.hpp"
#include "relay/session.hpp"

namespace kestrun::relay {

std::shared_ptr<AgentConn> Registry::Register(const std::shared_ptr<AgentConn>& conn) {
  std::lock_guard lock(mu_);
  auto& slot = agents_[conn->id()];
  // Emptying the slot hands the replaced connection to the caller, so its release does not happen
  // under the lock.
  auto old = std::move(slot);
  slot = conn;
  return old;
}

bool Registry::Unregister(const std::shared_ptr<AgentConn>& conn) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(conn->id());
  if (it == agents_.end() || it->second != conn) return false;
  agents_.erase(it);
  return true;
}

bool Registry::Online(const std::string& id) const {
  std::lock_guard lock(mu_);
  return agents_.count(id) != 0;
}

std::shared_ptr<AgentConn> Registry::Announce(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(s->agent_id());
  if (it == agents_.end()) return nullptr;
  pending_[s->sid()] = s;
  return it->second;
}

std::shared_ptr<Session> Registry::Claim(const std::string& agent_id, const std::string& sid) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(sid);
  // A session that belongs to another agent stays pending, so a claim under the wrong ID does not
  // take it from its owner.
  if (it == pending_.end() || it->second->agent_id() != agent_id) return nullptr;
  auto s = std::move(it->second);
  pending_.erase(it);
  return s;
}

void Registry::Forget(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(s->sid()); it != pending_.end() && it->second == s) pending_.erase(it);
}

void Registry::Clear() {
  // Released outside the lock: the last reference to a connection or a
  // session may go with it.
  std::unordered_map<std::string, std::shared_ptr<AgentConn>> agents;
  std::unordered_map<std::string, std::shared_ptr<Session>> pending;
  {
    std::lock_guard lock(mu_);
    agents.swap(agents_);
    pending.swap(pending_);
  }
}

}  // namespace kestrun::relay
