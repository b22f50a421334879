/*
 * Runs posted closures on a fixed set of threads, and hands closures over to one draining thread.
 * Both queues take work out under their mutex and run it unlocked, so a closure may post again
 * without deadlock. Once stopped or closed, both refuse new work.
 */
#include "platform/worker_pool.hpp"

namespace kestrun::app {

WorkerPool::WorkerPool(Options opts) : opts_(opts) {
  for (std::size_t i = 0; i < opts_.threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    work_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || work_.size() >= opts_.queueLimit) return false;
    work_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
      // Checked before the queue, so a stopping pool leaves waiting work unrun.
      if (stop_) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

void PostedWork::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The size is 1 only when the queue was empty before, so a second and third post wake nobody
  // until the swap in Drain empties it again.
  work_.push_back(std::move(fn));
  // One wake-up per batch: the drain takes everything that waits.
  if (work_.size() == 1 && wake_) wake_();
}

std::size_t PostedWork::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(work_);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

void PostedWork::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(work_);
  }
  // What the work held goes outside the lock.
}

}  // namespace kestrun::app
