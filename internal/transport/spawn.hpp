// Running a coroutine on another executor and awaiting it from here.
//
// g++ 12 destroys a lambda temporary of a co_await expression twice, so
// these take a coroutine's awaitable, never a lambda.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kestrun::transport {

// `a` with its result in an optional: co_spawn needs a default-constructible
// result, which base::Result<T> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> asOptional(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Starts `a` on `ex`, for a thread outside the runtime to wait on: the
// future holds its result, or `fail` of the error that an escaped exception
// (or a missing result) became, its text beginning with `what`.
template <class T, class Executor, class Fail>
std::future<T> startFuture(Executor ex, boost::asio::awaitable<T> a, Fail fail, std::string_view what) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto done = [p, fail, what = std::string(what)](std::exception_ptr e, std::optional<T> v) {
    if (e || !v) {
      p->set_value(fail(e ? base::FromException(what, e) : base::NewError(what + ": no result")));
    } else {
      p->set_value(std::move(*v));
    }
  };
  boost::asio::co_spawn(ex, asOptional(std::move(a)), std::move(done));
  return f;
}

// Emits a terminal cancellation on `s`. (A function of its own: Qt's
// `emit` macro, in files that include this header, would eat the member's
// name.)
void CancelTerminal(boost::asio::cancellation_signal& s);

// `a` with its result in an optional, in a thread where a cancelled
// operation returns its error instead of throwing.
template <class T>
boost::asio::awaitable<std::optional<T>> quietOptional(boost::asio::awaitable<T> a) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(a);
}

// For a blocking entry point: runs `a` on `ex` (a strand) and blocks the
// calling thread, which must not be a runtime thread, until it is done.
// Cancelling `ctx` reaches `a` as a terminal Asio cancellation, emitted on
// `ex`, where a cancelled operation of `a` returns its error instead of
// throwing; nothing waits for the context's callback. The result is as
// startFuture's.
template <class T, class Executor, class Fail>
T runUntilCancelled(const base::Context& ctx, Executor ex, boost::asio::awaitable<T> a, Fail fail,
                    std::string_view what) {
  struct Shared {
    explicit Shared(Executor e) : ex(std::move(e)) {}
    Executor ex;
    boost::asio::cancellation_signal signal;  // emitted on ex only
  };
  auto sh = std::make_shared<Shared>(std::move(ex));
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The handler holds the signal for as long as `a` runs.
  auto done = [p, sh, fail, what = std::string(what)](std::exception_ptr e, std::optional<T> v) {
    if (e || !v) {
      p->set_value(fail(e ? base::FromException(what, e) : base::NewError(what + ": no result")));
    } else {
      p->set_value(std::move(*v));
    }
  };
  // Bound here, before the context can emit (the emit is posted to ex).
  boost::asio::co_spawn(sh->ex, quietOptional(std::move(a)),
                        boost::asio::bind_cancellation_slot(sh->signal.slot(), std::move(done)));
  auto reg = ctx.on_cancel([sh] {
    boost::asio::post(sh->ex, [sh] { CancelTerminal(sh->signal); });
  });
  return f.get();
}

// Whether the awaiting coroutine already runs on `ex`: its own executor is
// `ex`, so every resumption of it goes through `ex` too. (A thread that
// happens to run inside one of ex's handlers is not enough.)
template <class Executor>
boost::asio::awaitable<bool> runsOn(const Executor& ex) {
  auto here = co_await boost::asio::this_coro::executor;
  const Executor* s = here.template target<Executor>();
  co_return s != nullptr && *s == ex;
}

// Runs the not yet started `a` on `ex` and awaits its result from the
// caller's executor; exceptions pass through. A session hops onto its
// connection's strand this way once and stays there; blocking work goes to
// the file-work pool the same way. A caller already on `ex` runs `a` in
// place, without a hop. (The check is a statement of its own: g++ 12
// mishandles a co_await in the condition of an if here.)
template <class Executor, class T>
boost::asio::awaitable<T> onStrand(Executor ex, boost::asio::awaitable<T> a) {
  const bool here = co_await runsOn(ex);
  if (here) co_return co_await std::move(a);
  auto r = co_await boost::asio::co_spawn(ex, asOptional(std::move(a)), boost::asio::use_awaitable);
  co_return std::move(*r);
}
template <class Executor>
boost::asio::awaitable<void> onStrand(Executor ex, boost::asio::awaitable<void> a) {
  const bool here = co_await runsOn(ex);
  if (here) {
    co_await std::move(a);
    co_return;
  }
  co_await boost::asio::co_spawn(ex, std::move(a), boost::asio::use_awaitable);
}

}  // namespace kestrun::transport
