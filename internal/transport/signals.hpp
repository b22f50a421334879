// Signals as cancellation: a context that chosen signals cancel, taken by
// an asio::signal_set on one of the runtime's threads (no thread of its own).
//
// While the object lives the signals are blocked in the thread that made it,
// and so in every thread started from it afterwards, and unblocked only on
// the runtime thread that waits for them: no other thread is ever
// interrupted by them, and they no longer end the process by themselves.
// Later signals are taken too, and change nothing.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <memory>

#include "base/context.hpp"

namespace kestrun::transport {

class SignalContext {
 public:
  // Made on a plain thread (never a runtime thread), before any thread the
  // signals should not reach.
  explicit SignalContext(std::initializer_list<int> signals);
  // Stops taking the signals: their default action again, and the making
  // thread's signal mask as it was. Waits (bounded) for the runtime thread
  // to let go of them.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& context() const { return ctx_; }

  struct State;

 private:
  base::Context ctx_ = base::Context::Background().child();
  sigset_t old_{};
  std::shared_ptr<State> state_;
};

}  // namespace kestrun::transport
