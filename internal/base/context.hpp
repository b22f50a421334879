// Cancellation context.
//
// A Context is a cheap, copyable handle on shared cancellation state. It is
// cancelled by cancel(), by its deadline passing, or by its parent being
// cancelled; once cancelled it stays cancelled and err() tells why
// (ErrCanceled or ErrDeadlineExceeded, the parent's reason for children).
//
// A Context belongs at the blocking entry points only (a command's Ctrl-C,
// a blocking call's caller): inside the libraries, operations end through
// Asio's cancellation, timers raced with them and closed sockets. It has no
// thread of its own: a deadline is an Asio timer on the executor the caller
// names (one of the runtime's threads).
//
// on_cancel(fn) runs fn exactly once when the context is cancelled, on the
// thread that cancels it (the timer's executor for deadlines), or at once
// in the caller when it already is. Callbacks must be short, must not block
// and must not throw, and must own what they touch (weak or shared
// pointers): code that owns an Asio object posts the real work to that
// object's executor. Dropping the returned Registration unhooks the
// callback so that it will not start; it never waits for one that another
// thread is already running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"

namespace kestrun::base {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static Context Background();

  // A child: cancelled with this context, or on its own cancel().
  Context child() const;
  // A child that is also cancelled with ErrDeadlineExceeded at `deadline`,
  // by a timer on `timers`, which must outlive the child (a runtime
  // thread's executor).
  Context with_deadline(const boost::asio::any_io_executor& timers, Clock::time_point deadline) const;
  Context with_timeout(const boost::asio::any_io_executor& timers, Clock::duration timeout) const;

  // Cancels this context and all its children with ErrCanceled. Idempotent.
  void cancel() const;
  bool cancelled() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once cancelled.
  Error err() const;

  // Blocks the calling thread until the context is cancelled or `timeout`
  // has passed; true when cancelled. For plain threads only, never on an
  // I/O thread.
  bool wait_for(Clock::duration timeout) const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    unsigned long long id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  Context();  // same as Background()

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

}  // namespace kestrun::base
