// An operation raced with a timer and with its caller's cancellation.
//
// Bounded(op, timeout, end) runs `op` beside a timer. When the timer
// fires, or the awaiting coroutine is cancelled (an Asio cancellation
// signal bound to it, as co_spawn with bind_cancellation_slot or a race of
// awaitables gives), `end(why)` runs at once on this executor, `why` being
// the reason below: it closes what `op` works on (a socket, a WebSocket),
// and may note why for op to report, so that op's pending operation
// fails with the errors of a closed connection. Only then does `op` get a
// terminal cancellation of its own, which ends a wait that no socket
// holds (a timer, file work, a Bounded operation inside it, which closes
// what it works on in turn). Within `op` a cancelled operation returns its
// error and never throws, so op's clean-up always runs and the caller
// always gets its result. Both are awaited before Bounded returns, so
// nothing either started touches state that is already gone.
//
// The result holds op's value and why it was cut short: no error,
// base::ErrDeadlineExceeded or base::ErrCanceled. Await it on a strand:
// `op`, the timer and `end` all run on the awaiting coroutine's executor.
// Callers build the awaitable in a statement of its own and then await it
// (g++ 12 destroys a temporary of a co_await expression twice).
// A time-out of zero or less is none (only cancellation cuts op short).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "transport/spawn.hpp"

namespace kestrun::transport {

template <class T>
struct BoundedResult {
  T value;
  base::Error cut;  // ErrDeadlineExceeded, ErrCanceled, or none
};

namespace bounded_detail {

struct State {
  explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal inner;  // op's own cancellation
  bool done = false;                       // op has returned
  base::Error cut;
};

// op in a thread of its own, where a cancelled operation returns its error
// instead of throwing.
template <class T>
boost::asio::awaitable<std::optional<T>> quietly(boost::asio::awaitable<T> op) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}
inline boost::asio::awaitable<void> quietlyVoid(boost::asio::awaitable<void> op) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await std::move(op);
}

// Sets the timer to `d` from now; zero or less, or more than the clock can
// hold, is no time-out at all.
inline void arm(boost::asio::steady_timer& t, std::chrono::nanoseconds d) {
  using Clock = boost::asio::steady_timer::clock_type;
  if (d <= std::chrono::nanoseconds::zero() || d >= Clock::time_point::max() - Clock::now()) {
    t.expires_at(Clock::time_point::max());
  } else {
    t.expires_after(std::chrono::duration_cast<Clock::duration>(d));
  }
}

// op, deaf to the race's cancellation (it gets its own from the watch,
// after `end`); it stops the timer once it returns.
template <class T>
boost::asio::awaitable<std::optional<T>> deaf(boost::asio::awaitable<T> op, std::shared_ptr<State> st) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  std::optional<T> out;
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    out = co_await boost::asio::co_spawn(
        ex, quietly(std::move(op)), boost::asio::bind_cancellation_slot(st->inner.slot(), boost::asio::use_awaitable));
  } catch (...) {
    st->done = true;
    st->timer.cancel();
    throw;
  }
  st->done = true;
  st->timer.cancel();
  co_return out;
}

inline boost::asio::awaitable<void> deafVoid(boost::asio::awaitable<void> op, std::shared_ptr<State> st) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::co_spawn(ex, quietlyVoid(std::move(op)),
                                   boost::asio::bind_cancellation_slot(st->inner.slot(), boost::asio::use_awaitable));
  } catch (...) {
    st->done = true;
    st->timer.cancel();
    throw;
  }
  st->done = true;
  st->timer.cancel();
}

// The timer: ends with op (cancelled by it), at the time-out, or when the
// caller is cancelled; in the last two cases it runs `end` first.
inline boost::asio::awaitable<void> watch(std::shared_ptr<State> st, std::function<void(const base::Error&)> end) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto [ec] = co_await st->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (st->done) co_return;
  st->cut = ec ? base::ErrCanceled : base::ErrDeadlineExceeded;
  if (end) end(st->cut);
  CancelTerminal(st->inner);
}

}  // namespace bounded_detail

template <class T>
boost::asio::awaitable<BoundedResult<T>> Bounded(boost::asio::awaitable<T> op, std::chrono::nanoseconds timeout,
                                                 std::function<void(const base::Error&)> end) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto st = std::make_shared<bounded_detail::State>(co_await boost::asio::this_coro::executor);
  bounded_detail::arm(st->timer, timeout);
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto work = bounded_detail::deaf(std::move(op), st);
  auto watched = bounded_detail::watch(st, std::move(end));
  std::optional<T> v = co_await (std::move(work) && std::move(watched));
  co_return BoundedResult<T>{std::move(*v), st->cut};
}

// Runs `op` out of reach of the caller's cancellation, for a step that has
// a bound of its own and whose outcome the caller wants either way.
template <class T>
boost::asio::awaitable<T> Uncancelled(boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto inner = bounded_detail::quietly(std::move(op));
  auto r = co_await boost::asio::co_spawn(
      ex, std::move(inner), boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return std::move(*r);
}

// The same for an operation without a result: returns why it was cut
// short, if it was.
inline boost::asio::awaitable<base::Error> BoundedVoid(boost::asio::awaitable<void> op,
                                                       std::chrono::nanoseconds timeout, std::function<void(const base::Error&)> end) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto st = std::make_shared<bounded_detail::State>(co_await boost::asio::this_coro::executor);
  bounded_detail::arm(st->timer, timeout);
  auto work = bounded_detail::deafVoid(std::move(op), st);
  auto watched = bounded_detail::watch(st, std::move(end));
  co_await (std::move(work) && std::move(watched));
  co_return st->cut;
}

}  // namespace kestrun::transport
