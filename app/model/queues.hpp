// Where the app's work runs: the GUI thread (the main queue), a pool of
// workers for socket exchanges (the background queue), and a repeating
// timer on the GUI thread. The Model sees only these interfaces; the app
// fills them with Qt's event loop, the tests with a queue they drain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrun::app {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs fn on the GUI thread, later, in the order posted. Any thread.
  virtual void Post(std::function<void()> fn) = 0;
};

class Queues {
 public:
  virtual ~Queues() = default;
  // The main queue. Background work keeps this handle (not the Queues), so
  // that the last reference to the pool is never dropped on a worker.
  virtual std::shared_ptr<MainQueue> Main() = 0;
  // Runs fn on a worker, concurrently with other work. False when the
  // workers' queue is full: fn is then dropped without running. GUI thread.
  virtual bool Background(std::function<void()> fn) = 0;
  // Calls fn on the GUI thread every `interval`, the first time one
  // interval from now, for the life of the queues. GUI thread.
  virtual void Every(std::chrono::milliseconds interval, std::function<void()> fn) = 0;
};

}  // namespace kestrun::app
