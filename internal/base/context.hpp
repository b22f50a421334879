// Cancellation context.
//
// A Context is a cheap, copyable handle on shared cancellation state. It is
// cancelled by cancel(), by its deadline passing, or by its parent being
// cancelled; once cancelled it stays cancelled and err() tells why
// (ErrCanceled or ErrDeadlineExceeded, the parent's reason for children).
//
// on_cancel(fn) runs fn exactly once when the context is cancelled, on the
// thread that cancels it (the deadline thread for deadlines), or at once in
// the caller when it already is. Callbacks must be short, must not block
// and must not throw (an exception is swallowed so that the others run):
// code that owns an Asio object posts the real work to that object's
// executor. Dropping the returned Registration
// unhooks the callback; after the Registration's destructor returns the
// callback is not running and will not run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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
  // A child that is also cancelled with ErrDeadlineExceeded at `deadline`.
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;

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
