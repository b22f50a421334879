#include "transport/signals.hpp"

#include <pthread.h>

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "transport/runtime.hpp"

namespace kestrun::transport {

namespace asio = boost::asio;

// Lives on its io_context's one thread, where every use of `set` runs.
struct SignalContext::State {
  explicit State(asio::io_context& io) : set(io) {}
  asio::signal_set set;
  sigset_t mask{};
  sigset_t runtimeOld{};  // the runtime thread's mask before it took the signals
  base::Context ctx;
};

namespace {

// Bounds the destructor's wait for the runtime thread.
constexpr auto releaseWait = std::chrono::seconds(5);

void wait(const std::shared_ptr<SignalContext::State>& s) {
  s->set.async_wait([s](boost::system::error_code ec, int) {
    if (ec) return;  // cancelled: the object is going
    s->ctx.cancel();
    wait(s);
  });
}

}  // namespace

SignalContext::SignalContext(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // Blocked here first, so that the runtime's threads, should this start
  // them, begin with the signals blocked too.
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  state_ = std::make_shared<State>(IoContext());
  state_->mask = set;
  state_->ctx = ctx_;
  // The handler is installed here, before the object is shared with the
  // runtime thread: a thread that already let the signals through (one
  // started before they were blocked) finds it in place. One that came
  // meanwhile is pending, and goes to the runtime thread once it unblocks.
  for (int sig : signals) {
    boost::system::error_code ignored;
    state_->set.add(sig, ignored);
  }
  wait(state_);
  asio::post(state_->set.get_executor(),
             [s = state_] { pthread_sigmask(SIG_UNBLOCK, &s->mask, &s->runtimeOld); });
}

SignalContext::~SignalContext() {
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  asio::post(state_->set.get_executor(), [s = state_, released] {
    boost::system::error_code ignored;
    s->set.cancel(ignored);
    s->set.clear(ignored);  // the default action again
    pthread_sigmask(SIG_SETMASK, &s->runtimeOld, nullptr);
    released->set_value();
  });
  (void)done.wait_for(releaseWait);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kestrun::transport
