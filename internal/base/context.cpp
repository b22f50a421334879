#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrun::base {
namespace detail {

// Callbacks must not throw; one that does is stopped here, so that the
// others still run and the state never stays marked as firing.
inline void RunContained(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  unsigned long long next_id = 0;
  std::map<unsigned long long, std::function<void()>> callbacks;
  // While callbacks run: the thread that runs them, so that a Registration
  // dropped from another thread can wait for them to finish.
  bool firing = false;
  std::thread::id firing_thread;
  Context::Registration parent_reg;

  void Cancel(const Error& why) {
    std::map<unsigned long long, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      fns.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) RunContained(fn);
    // Captured state is released before a waiting Registration may return.
    fns.clear();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
    // The parent link is no longer needed once cancelled.
    parent_reg.reset();
  }
};

namespace {

// One thread for all deadlines of the process. It lives until the process
// ends: threads that are still running during exit may set deadlines, and a
// join at exit could wait on a callback that never returns.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* s = new DeadlineService;
    return *s;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> st) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      }
      q_.emplace(at, std::move(st));
      // Contexts that ended early leave entries behind until their deadline;
      // drop those of contexts already gone once the queue has doubled.
      if (q_.size() >= sweep_at_) {
        std::erase_if(q_, [](const auto& e) { return e.second.expired(); });
        sweep_at_ = std::max<std::size_t>(kMinSweep, 2 * q_.size());
      }
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = q_.begin();
      // A copy: while this thread waits, Add may sweep the entry away.
      const Context::Clock::time_point at = it->first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto st = it->second.lock();
      q_.erase(it);
      if (!st) continue;
      lock.unlock();
      st->Cancel(ErrDeadlineExceeded);
      st.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  static constexpr std::size_t kMinSweep = 1024;
  bool started_ = false;
  std::size_t sweep_at_ = kMinSweep;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> q_;
};

}  // namespace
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

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = child();
  if (deadline == Clock::time_point::max()) return c;
  if (Clock::now() >= deadline) {
    c.s_->Cancel(ErrDeadlineExceeded);
  } else {
    detail::DeadlineService::Get().Add(deadline, c.s_);
  }
  return c;
}

Context Context::with_timeout(Clock::duration timeout) const {
  Clock::time_point now = Clock::now();
  // A timeout too long to add is the same as none that will ever pass.
  if (timeout > Clock::time_point::max() - now) return with_deadline(Clock::time_point::max());
  return with_deadline(now + timeout);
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
  std::unique_lock lock(st->mu);
  if (st->callbacks.erase(id_) == 0) {
    // Already taken for running: wait unless we are inside it.
    if (st->firing_thread != std::this_thread::get_id()) {
      st->cv.wait(lock, [&] { return !st->firing; });
    }
  }
  id_ = 0;
}

}  // namespace kestrun::base
