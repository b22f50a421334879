#include "relay/hub.hpp"

#include <boost/asio/steady_timer.hpp>

#include "base/format.hpp"
#include "relay/asio.hpp"

namespace kestrun::relay {

namespace {

// At most one line this often about connections closed for sending no whole
// request: a few thousand idle or slow peers are one summary, not a line
// each, and an operator still learns of them within seconds.
constexpr auto requestTimeoutReport = std::chrono::seconds(10);

}  // namespace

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

void Hub::RequestTimedOut(const std::string& peer, const boost::asio::any_io_executor& ex) {
  const auto now = std::chrono::steady_clock::now();
  bool first;  // of a quiet time: logged now, else counted
  std::chrono::steady_clock::time_point flush_at;
  {
    std::lock_guard lock(timeouts_mu_);
    first = timeouts_pending_ == 0 && !timeouts_flush_armed_ && now >= timeouts_quiet_until_;
    if (first) {
      timeouts_quiet_until_ = now + requestTimeoutReport;
    } else {
      timeouts_pending_++;
      if (timeouts_flush_armed_) return;
      timeouts_flush_armed_ = true;
      flush_at = timeouts_quiet_until_;
    }
  }
  if (first) {
    Log("closed a connection from " + peer + " that sent no whole request within " +
        base::DurationText(opts.request_timeout));
    return;
  }
  // Logs the count at the end of the quiet time, which begins again then;
  // destroyed unrun when the relay stops first (FlushRequestTimeouts logs
  // it then).
  Spawn(ex, [](std::shared_ptr<Hub> hub, std::chrono::steady_clock::time_point at) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, at);
    co_await t.async_wait(use_tuple);
    {
      std::lock_guard lock(hub->timeouts_mu_);
      hub->timeouts_flush_armed_ = false;
      hub->timeouts_quiet_until_ = std::chrono::steady_clock::now() + requestTimeoutReport;
    }
    hub->FlushRequestTimeouts();
  }(shared_from_this(), flush_at));
}

void Hub::FlushRequestTimeouts() {
  std::uint64_t n;
  {
    std::lock_guard lock(timeouts_mu_);
    n = timeouts_pending_;
    timeouts_pending_ = 0;
  }
  if (n == 0) return;
  Log("closed " + std::to_string(n) + " more connection" + (n == 1 ? "" : "s") +
      " that sent no whole request within " + base::DurationText(opts.request_timeout));
}

}  // namespace kestrun::relay
