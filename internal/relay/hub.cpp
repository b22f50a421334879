#include "relay/hub.hpp"

namespace kestrun::relay {

Hub::Hub(Options o, std::optional<boost::asio::ssl::context> t)
    : opts(std::move(o)), admission(opts.tokens, opts.skew, opts.clock_offset), tls(std::move(t)) {}

Counters Hub::Snapshot() const {
  Counters c;
  c.agents_online = agents_online.load(std::memory_order_relaxed);
  c.sessions_active = sessions_active.load(std::memory_order_relaxed);
  c.sessions_started = sessions_started.load(std::memory_order_relaxed);
  c.sessions_joined = sessions_joined.load(std::memory_order_relaxed);
  c.sessions_ended = sessions_ended.load(std::memory_order_relaxed);
  c.messages = messages.load(std::memory_order_relaxed);
  c.bytes = bytes.load(std::memory_order_relaxed);
  c.refused = refused.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kestrun::relay
