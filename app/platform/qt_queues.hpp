// The Model's queues on Qt's event loop: posted work is held in a
// PostedWork (a mutex of ours, which the thread sanitizer sees) and the GUI
// thread is woken to drain it by a queued invocation on this object; the
// background queue is a WorkerPool, and timers are QTimers.
#pragma once

#include <QObject>

#include <memory>

#include "model/queues.hpp"
#include "platform/worker_pool.hpp"

namespace kestrun::app {

class QtQueues : public QObject, public Queues {
 public:
  // GUI thread, with a QCoreApplication.
  QtQueues();
  // Joins the workers (letting the running work finish), then closes the
  // hand-over: what is posted and not yet run is dropped.
  ~QtQueues() override;

  std::shared_ptr<MainQueue> Main() override { return handoff_; }
  bool Background(std::function<void()> fn) override { return workers_->Post(std::move(fn)); }
  void Every(std::chrono::milliseconds interval, std::function<void()> fn) override;

 private:
  // Outlives this object when background work keeps it; closed when this
  // object goes, so that a later Post neither runs nor wakes anyone.
  std::shared_ptr<PostedWork> handoff_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace kestrun::app
