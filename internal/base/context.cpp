#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrun::base {
namespace detail {

namespace asio = boost::asio;

// Callbacks must not throw; one that does is stopped here, so that the
// others still run.
inline void RunContained(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState() { StopTimer(); }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  unsigned long long next_id = 0;
  std::map<unsigned long long, std::function<void()>> callbacks;
  Context::Registration parent_reg;
  // The deadline's timer and its executor (guarded by mu). Its handler
  // holds only a weak link to this state.
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor timer_ex;

  // A deadline that can no longer matter: its timer is cancelled on its
  // own executor, so the handler runs there at once and lets go.
  void StopTimer() {
    std::shared_ptr<asio::steady_timer> t;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu);
      t = std::move(timer);
      ex = std::move(timer_ex);
    }
    if (t) asio::post(ex, [t] { t->cancel(); });
  }

  void Cancel(const Error& why) {
    std::map<unsigned long long, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) RunContained(fn);
    fns.clear();
    // The parent link and the deadline are no longer needed once cancelled.
    parent_reg.reset();
    StopTimer();
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() : s_(std::make_shared<ContextState>()) {}

Context Context::Background() { return Context(std::make_shared<ContextState>()); }

Context Context::child() const {
  auto st = std::make_shared<ContextState>();
  std::weak_ptr<ContextState> weak = st;
  std::shared_ptr<ContextState> parent = s_;
  auto reg = on_cancel([weak, parent] {
    if (auto c = weak.lock()) c->Cancel(parent->err);
  });
  {
    std::lock_guard lock(st->mu);
    if (!st->done) st->parent_reg = std::move(reg);
  }
  return Context(st);
}

Context Context::with_deadline(const boost::asio::any_io_executor& timers, Clock::time_point deadline) const {
  Context c = child();
  if (deadline == Clock::time_point::max()) return c;
  if (Clock::now() >= deadline) {
    c.s_->Cancel(ErrDeadlineExceeded);
    return c;
  }
  // The timer is armed before anyone else can reach it; from then on it is
  // touched only on its own executor (cancelled and destroyed there).
  auto timer = std::make_shared<detail::asio::steady_timer>(timers, deadline);
  std::weak_ptr<ContextState> weak = c.s_;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded);
  });
  bool late = false;
  {
    std::lock_guard lock(c.s_->mu);
    late = c.s_->done;
    if (!late) {
      c.s_->timer = timer;
      c.s_->timer_ex = timers;
    }
  }
  if (late) detail::asio::post(timers, [timer] { timer->cancel(); });
  return c;
}

Context Context::with_timeout(const boost::asio::any_io_executor& timers, Clock::duration timeout) const {
  Clock::time_point now = Clock::now();
  // A timeout too long to add is the same as none that will ever pass.
  if (timeout > Clock::time_point::max() - now) return with_deadline(timers, Clock::time_point::max());
  return with_deadline(timers, now + timeout);
}

void Context::cancel() const { s_->Cancel(ErrCanceled); }

bool Context::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      r.state_ = s_;
      r.id_ = ++s_->next_id;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  detail::RunContained(fn);
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  auto st = std::move(state_);
  {
    // A callback already taken for running is left to finish by itself:
    // it owns what it touches.
    std::lock_guard lock(st->mu);
    st->callbacks.erase(id_);
  }
  id_ = 0;
}

}  // namespace kestrun::base
