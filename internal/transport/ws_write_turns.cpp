#include "transport/ws_write_turns.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrun::transport::ws_detail {

asio::awaitable<bool> WriteTurns::Enter(SteadyClock::time_point deadline) {
  if (!busy_) {
    busy_ = true;
    co_return true;
  }
  Waiter w(strand_, deadline);
  waiters_.push_back(&w);
  // The waiter leaves the queue however its wait ends: a deadline, a
  // cancelled caller (whose next co_await may throw) or a frame destroyed
  // while it waits.
  struct Unqueue {
    WriteTurns* turns;
    Waiter* w;
    ~Unqueue() {
      if (!w->granted) std::erase(turns->waiters_, w);
    }
  } unqueue{this, &w};
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return w.granted;
}

void WriteTurns::Leave() {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  busy_ = false;
}

void WriteTurns::Abandon() {
  for (auto* w : waiters_) w->timer.cancel();
  waiters_.clear();
}

}  // namespace kestrun::transport::ws_detail
