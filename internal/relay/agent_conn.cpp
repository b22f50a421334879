#include "relay/agent_conn.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/json.hpp"
#include "relay/session.hpp"

namespace kestrun::relay {

namespace {

// Sent to an agent's older control connection when a newer one registers.
constexpr std::uint16_t codeReplaced = 4002;
// A control connection's read buffer is released after a message larger
// than this, so idle agents keep little memory.
constexpr std::size_t idleBufferKeep = 4096;

}  // namespace

AgentConn::AgentConn(HubPtr hub, std::string id, WsEndPtr ws)
    : hub_(std::move(hub)), id_(std::move(id)), ws_(std::move(ws)) {}

void AgentConn::Register(const std::string& peer) {
  auto old = hub_->registry.Register(shared_from_this());
  hub_->agents_online.fetch_add(1, std::memory_order_relaxed);
  if (old) old->CloseAsync(CloseReason(codeReplaced, "replaced by a newer connection"));
  hub_->Log("agent " + id_ + " online from " + peer + (old ? " (replacing its older connection)" : ""));
}

bool AgentConn::Unregister() {
  bool current = hub_->registry.Unregister(shared_from_this());
  hub_->agents_online.fetch_sub(1, std::memory_order_relaxed);
  return current;
}

void AgentConn::Queue(Item item) {
  asio::post(ws_->executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
    if (self->closing_) return;
    if (!item.close && self->outbox_.size() >= self->hub_->opts.agent_queue) {
      // The agent stopped reading: rather than keep its messages without
      // end, drop the connection (it reconnects when it can).
      self->closing_ = true;
      self->hub_->Log("agent " + self->id_ + ": dropping its control connection: " +
                      std::to_string(self->outbox_.size()) + " messages wait to be sent, it does not read them");
      self->outbox_.clear();
      self->ws_->Drop();
      return;
    }
    self->outbox_.push_back(std::move(item));
    self->Kick();
  });
}

void AgentConn::Kick() {
  if (started_ && !writing_ && !outbox_.empty()) {
    writing_ = true;
    hub_->Spawn(ws_->executor(), WriteLoop(shared_from_this()));
  }
}

asio::awaitable<void> AgentConn::WriteLoop(std::shared_ptr<AgentConn> self) {
  auto& outbox = self->outbox_;
  while (!outbox.empty()) {
    Item item = std::move(outbox.front());
    outbox.pop_front();
    if (item.close) {
      self->closing_ = true;
      outbox.clear();
      co_await self->ws_->Close(*item.close);
      break;
    }
    if (auto ec = co_await self->ws_->Write(true, asio::buffer(item.text)); ec) {
      self->write_error_ = ec;
      self->closing_ = true;
      outbox.clear();
      self->ws_->Drop();
      break;
    }
  }
  self->writing_ = false;
}

asio::awaitable<void> AgentConn::Run(std::shared_ptr<AgentConn> self) {
  const std::string& id = self->id_;
  const WsEndPtr& ws = self->ws_;
  Hub& hub = *self->hub_;
  self->started_ = true;
  self->Kick();
  beast::flat_buffer buf;
  std::string why;
  while (true) {
    auto r = co_await ws->Read(buf);
    if (r.ec) {
      // A failed write dropped the connection, which failed the read.
      const beast::error_code& ec = self->write_error_ ? self->write_error_ : r.ec;
      why = ec == websocket::error::closed ? "closed (" + std::to_string(ws->PeerReason().code) + ")"
                                           : EndText(ec, hub.opts.idle_timeout);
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
          if (auto s = hub.registry.Claim(id, session)) s->Reject(std::move(reason));
        }
      }
    }
    buf.consume(buf.size());
    if (buf.capacity() > idleBufferKeep) buf.shrink_to_fit();
  }

  bool current = self->Unregister();
  ws->Drop();
  hub.Log("agent " + id + (current ? " offline: " : " older connection ended: ") + why);
}

}  // namespace kestrun::relay
