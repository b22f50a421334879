// Running a coroutine from a test (or benchmark) thread and waiting for it.
// A test that would hang ends the process instead, with a message, once
// the time limit has passed: its objects are still in use, so nothing sane
// is left to do.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "transport/runtime.hpp"
#include "transport/spawn.hpp"

namespace kestrun::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts `a` on `ex`; the future holds its result (void as true).
template <class Executor, class T>
std::future<std::optional<T>> Start(Executor ex, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto f = p->get_future();
  asio::co_spawn(ex, transport::asOptional(std::move(a)), [p](std::exception_ptr e, std::optional<T> v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  return f;
}
template <class Executor>
std::future<std::optional<bool>> Start(Executor ex, asio::awaitable<void> a) {
  auto wrap = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return Start(ex, wrap(std::move(a)));
}

// A coroutine started on a strand of the runtime with a cancellation
// signal bound to it, as a blocking entry point starts one: Cancel() (from
// any thread) emits a terminal cancellation on that strand.
template <class T>
struct Cancellable {
  struct Shared {
    explicit Shared(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<Shared> sh;
  std::future<std::optional<T>> result;
  void Cancel() const {
    asio::post(sh->strand, [sh = sh] { transport::CancelTerminal(sh->signal); });
  }
};
template <class T>
Cancellable<T> StartCancellable(asio::strand<asio::io_context::executor_type> strand, asio::awaitable<T> a) {
  using Shared = typename Cancellable<T>::Shared;
  auto sh = std::make_shared<Shared>(std::move(strand));
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  Cancellable<T> out{sh, p->get_future()};
  // Bound on the strand, where the signal is emitted.
  asio::post(sh->strand, [sh, p, a = std::move(a)]() mutable {
    asio::co_spawn(sh->strand, transport::asOptional(std::move(a)),
                   asio::bind_cancellation_slot(sh->signal.slot(), [p, sh](std::exception_ptr e, std::optional<T> v) {
                     if (e) {
                       p->set_exception(e);
                     } else {
                       p->set_value(std::move(v));
                     }
                   }));
  });
  return out;
}
template <class T>
Cancellable<T> StartCancellable(asio::awaitable<T> a) {
  return StartCancellable(asio::make_strand(transport::IoContext()), std::move(a));
}

// Waits for a started coroutine, at most `limit` (then aborts).
template <class T>
T Wait(std::future<std::optional<T>>& f, std::chrono::seconds limit = 120s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test coroutine did not finish within %llds\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return std::move(*f.get());
}

// Runs `a` on `ex` and waits for its result.
template <class Executor, class T>
T RunOn(Executor ex, asio::awaitable<T> a, std::chrono::seconds limit = 120s) {
  auto f = Start(ex, std::move(a));
  return Wait(f, limit);
}
template <class Executor>
void RunOn(Executor ex, asio::awaitable<void> a, std::chrono::seconds limit = 120s) {
  auto f = Start(ex, std::move(a));
  Wait(f, limit);
}

// Runs `a` on the runtime and waits for its result.
template <class T>
T Await(asio::awaitable<T> a, std::chrono::seconds limit = 30s) {
  return RunOn(transport::IoContext().get_executor(), std::move(a), limit);
}
inline void Await(asio::awaitable<void> a, std::chrono::seconds limit = 30s) {
  RunOn(transport::IoContext().get_executor(), std::move(a), limit);
}

}  // namespace kestrun::testing
