/*
 * Keeps agents' control connections, sends what the relay queues on them and tracks sessions
 * waiting to be joined. Messages from any thread are posted to the connection's executor, where
 * one write loop at a time drains the outbox. The registry maps agent IDs to their current
 * connection and session IDs to pending sessions under one mutex. Each control connection is
 * registered, then read until it fails, and finally unregistered and dropped.
 */
#include "relay/agents.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/json.hpp"
#include "relay/server_impl.hpp"
#include "relay/session.hpp"

namespace kestrun::relay {

namespace {

// A control connection's read buffer is released after a message larger
// than this, so idle agents keep little memory.
constexpr std::size_t idleBufferKeep = 4096;

}  // namespace

void AgentConn::Start() {
  // Items queued earlier have been waiting in the outbox, because Kick does nothing until this is
  // set.
  started_ = true;
  Kick();
}

void AgentConn::Queue(Item item) {
  // The posted handler holds a reference to the connection, and running on its executor is what
  // lets the outbox and flags go without a lock.
  asio::post(ws->executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
    if (self->closing_) return;
    // A close is exempt from the limit, so a full queue cannot keep it out.
    if (!item.close && self->outbox_.size() >= self->relay->opts.agent_queue) {
      // The agent stopped reading: rather than keep its messages without
      // end, drop the connection (it reconnects when it can).
      self->closing_ = true;
      self->relay->logf("agent " + self->id + ": dropping its control connection: " +
                        std::to_string(self->outbox_.size()) + " messages wait to be sent, it does not read them");
      self->outbox_.clear();
      self->ws->Drop();
      return;
    }
    self->outbox_.push_back(std::move(item));
    self->Kick();
  });
}

void AgentConn::Kick() {
  // Setting writing_ before spawning ensures that a second Queue call does not start a second
  // loop, whose writes would overlap the first's.
  if (started_ && !writing_ && !outbox_.empty()) {
    writing_ = true;
    relay->Spawn(ws->executor(), WriteLoop());
  }
}

asio::awaitable<void> AgentConn::WriteLoop() {
  auto self = shared_from_this();
  while (!outbox_.empty()) {
    // Taken out before suspending, since a Queue handler may clear the outbox while the write is
    // pending.
    Item item = std::move(outbox_.front());
    outbox_.pop_front();
    if (item.close) {
      closing_ = true;
      outbox_.clear();
      co_await ws->Close(*item.close);
      break;
    }
    if (auto ec = co_await ws->Write(true, asio::buffer(item.text)); ec) {
      closing_ = true;
      outbox_.clear();
      ws->Drop();
      break;
    }
  }
  // Nothing suspends between finding the outbox empty and this line, so an item queued later sees
  // the flag cleared and starts a new loop.
  writing_ = false;
}

// ---------------------------------------------------------------------------

std::shared_ptr<AgentConn> Registry::Register(const std::shared_ptr<AgentConn>& conn) {
  std::lock_guard lock(mu_);
  auto& slot = agents_[conn->id];
  auto old = std::move(slot);
  slot = conn;
  return old;
}

bool Registry::Unregister(const std::shared_ptr<AgentConn>& conn) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(conn->id);
  // Compares the connection and not just the ID: a replaced connection that ends late must not
  // remove its successor.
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
  auto it = agents_.find(s->agent_id);
  if (it == agents_.end()) return nullptr;
  // The online check and the insertion share one lock, so the agent cannot be unregistered between
  // them.
  pending_[s->sid] = s;
  return it->second;
}

std::shared_ptr<Session> Registry::Claim(const std::string& agent_id, const std::string& sid) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(sid);
  // Another agent's request leaves the session pending for its owner.
  if (it == pending_.end() || it->second->agent_id != agent_id) return nullptr;
  auto s = std::move(it->second);
  pending_.erase(it);
  return s;
}

void Registry::Forget(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(s->sid); it != pending_.end() && it->second == s) pending_.erase(it);
}

void Registry::Clear() {
  std::lock_guard lock(mu_);
  agents_.clear();
  pending_.clear();
}

// ---------------------------------------------------------------------------

void RelayServer::Impl::RegisterAgent(const std::shared_ptr<AgentConn>& conn, const std::string& peer) {
  auto old = registry.Register(conn);
  // Counts connections, not distinct agents: a replaced one stays counted until its own read loop
  // ends and unregisters it.
  agents_online.fetch_add(1, std::memory_order_relaxed);
  if (old) old->CloseAsync(CloseReason(codeReplaced, "replaced by a newer connection"));
  logf("agent " + conn->id + " online from " + peer + (old ? " (replacing its older connection)" : ""));
}

bool RelayServer::Impl::UnregisterAgent(const std::shared_ptr<AgentConn>& conn) {
  bool current = registry.Unregister(conn);
  agents_online.fetch_sub(1, std::memory_order_relaxed);
  return current;
}

asio::awaitable<void> RelayServer::Impl::RunControl(std::shared_ptr<AgentConn> conn) {
  const std::string& id = conn->id;
  const WsEndPtr& ws = conn->ws;
  conn->Start();
  beast::flat_buffer buf;
  std::string why;
  while (true) {
    auto r = co_await ws->Read(buf);
    if (r.ec) {
      why = r.ec == websocket::error::closed ? "closed (" + std::to_string(ws->PeerReason().code) + ")"
                                             : r.ec.message();
      break;
    }
    if (r.text) {
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (auto v = base::json::Parse(text); v.ok() && v->is_object()) {
        const auto& o = v->get_object();
        std::string type, session, reason;
        if (!base::json::ReadString(o, "type", type) && type == "reject" &&
            !base::json::ReadString(o, "session", session) && !session.empty()) {
          (void)base::json::ReadString(o, "reason", reason);
          Reject(id, session, std::move(reason));
        }
      }
    }
    // Done for ignored messages too; otherwise the next message would be appended to this one.
    buf.consume(buf.size());
    if (buf.capacity() > idleBufferKeep) buf.shrink_to_fit();
  }

  bool current = UnregisterAgent(conn);
  ws->Drop();
  logf("agent " + id + (current ? " offline: " : " older connection ended: ") + why);
}

}  // namespace kestrun::relay
