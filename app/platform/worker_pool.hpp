// The background queue: a few worker threads and a bounded queue of work.
// Plain C++, shared by the app and its tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "model/queues.hpp"

namespace kestrun::app {

class WorkerPool {
 public:
  struct Options {
    // Enough for the two requests of a poll, a user's request and a few
    // polls that overlap while the agent is slow.
    std::size_t threads = 4;
    // Work waiting beyond this is refused: every exchange is bounded by its
    // socket time-outs, so a full queue means the agent has stopped
    // answering and more polls would only pile up.
    std::size_t queueLimit = 32;
  };
  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options opts);
  // Lets the running work finish, drops what waits, joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (fn dropped).
  bool Post(std::function<void()> fn);

 private:
  void run();
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The main queue's hand-over: work posted from any thread, run by the GUI
// thread when it drains. `wake` tells the GUI thread that work is waiting;
// it runs under the hand-over's lock, once per batch.
class PostedWork : public MainQueue {
 public:
  explicit PostedWork(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Post(std::function<void()> fn) override;
  // Runs everything posted so far, in order; returns how many ran.
  std::size_t Drain();
  // Drops what waits and every later Post: once Close returns, wake is not
  // called again.
  void Close();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
};

}  // namespace kestrun::app
