// The Model's queues on Qt's event loop: posted work wakes the GUI thread
// through a pipe watched by a socket notifier (so the hand-over itself is a
// mutex of ours, which the thread sanitizer sees), the background queue is
// a WorkerPool, and timers are QTimers.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

#include "model/queues.hpp"
#include "platform/worker_pool.hpp"

namespace kestrun::app {

class QtQueues : public QObject, public Queues {
 public:
  // GUI thread, with a QCoreApplication.
  QtQueues();
  ~QtQueues() override;

  std::shared_ptr<MainQueue> Main() override { return handoff_; }
  bool Background(std::function<void()> fn) override { return workers_.Post(std::move(fn)); }
  void Every(std::chrono::milliseconds interval, std::function<void()> fn) override;

 private:
  // The posted work and the pipe that announces it; lives as long as any
  // background work holds it.
  struct Handoff : PostedWork {
    Handoff();
    ~Handoff() override;
    int fds[2] = {-1, -1};
  };
  std::shared_ptr<Handoff> handoff_;
  std::unique_ptr<QSocketNotifier> notifier_;
  WorkerPool workers_;  // last: joined first
};

}  // namespace kestrun::app
