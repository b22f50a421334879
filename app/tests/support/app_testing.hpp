// Test doubles for the app's Model: queues that the test thread drains, a
// service whose status and failures the test sets, and a Unix socket that
// answers with scripted bytes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "model/model.hpp"
#include "platform/worker_pool.hpp"

namespace kestrun::app {

// Readable in test failures.
inline void PrintTo(ServiceStatus s, std::ostream* os) { *os << StatusName(s); }
inline void PrintTo(DaemonChange c, std::ostream* os) {
  *os << (c == DaemonChange::none ? "none" : c == DaemonChange::turningOn ? "turning on" : "turning off");
}

}  // namespace kestrun::app

namespace kestrun::app::testing {

using namespace std::chrono_literals;

// The GUI thread is the test's thread: RunUntil drains posted work there.
class TestQueues : public Queues {
 public:
  TestQueues() : main_(std::make_shared<Posted>()) {}

  std::shared_ptr<MainQueue> Main() override { return main_; }
  bool Background(std::function<void()> fn) override {
    busy_++;
    bool queued = workers_.Post([this, fn = std::move(fn)] {
      fn();  // posts its outcome to the main queue before it returns
      busy_--;
      main_->Poke();
    });
    if (!queued) busy_--;
    return queued;
  }
  void Every(std::chrono::milliseconds interval, std::function<void()> fn) override {
    interval_ = interval;
    timers_.push_back(std::move(fn));
  }

  // Fires every timer once, as one interval passing.
  void Tick() {
    for (auto& t : timers_) t();
  }
  std::chrono::milliseconds interval() const { return interval_; }
  std::size_t timers() const { return timers_.size(); }

  // Runs posted work until `done` holds or `timeout` passes; returns done().
  // `done` is looked at after every post and every 10 ms (a worker may
  // change what it reads without posting).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      main_->Drain();
      if (done()) return true;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      main_->Wait(std::min(until, now + 10ms));
    }
  }
  // Runs posted work until no background work is left and every outcome
  // it posted has run (outcomes may start more background work).
  bool RunUntilIdle(std::chrono::milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!RunUntil([this] { return busy_ == 0; }, std::max(left, 0ms))) return false;
      if (main_->Drain() == 0 && busy_ == 0) return true;
    }
  }
  // Runs posted work for `d` (for checking that nothing more happens).
  void RunFor(std::chrono::milliseconds d) {
    RunUntil([] { return false; }, d);
  }

 private:
  struct Posted : PostedWork {
    Posted() : PostedWork([this] {
        std::lock_guard lock(mu);
        pending = true;
        cv.notify_all();
      }) {}
    void Poke() {
      std::lock_guard lock(mu);
      pending = true;
      cv.notify_all();
    }
    void Wait(std::chrono::steady_clock::time_point until) {
      std::unique_lock lock(mu);
      cv.wait_until(lock, until, [this] { return pending; });
      pending = false;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
  };
  std::shared_ptr<Posted> main_;
  std::vector<std::function<void()>> timers_;
  std::chrono::milliseconds interval_{0};
  std::atomic<int> busy_{0};  // background jobs not yet finished
  WorkerPool workers_;  // last: joined first
};

// A service whose status and failures the test sets. The Model calls the
// daemon's on its workers, so every member is safe from any thread. Held
// calls wait (at most 20 s) until Release, as a change does while an
// authorization prompt is up.
class FakeService : public Service {
 public:
  explicit FakeService(ServiceStatus s = ServiceStatus::notRegistered) : status(s) {}
  // A held read returns the status as it was when the read began.
  ServiceStatus Status() override {
    ServiceStatus st = status;
    reads++;
    std::unique_lock lock(mu_);
    if (holdReads_ > 0) {
      holdReads_--;
      wait(lock);
    }
    return st;
  }
  base::Error Register() override { return change(registers, ServiceStatus::enabled); }
  base::Error Unregister() override { return change(unregisters, ServiceStatus::notRegistered); }

  // Holds the changes from now on, or the next `n` reads, until Release.
  void HoldChanges() {
    std::lock_guard lock(mu_);
    holdChanges_ = true;
  }
  void HoldReads(int n) {
    std::lock_guard lock(mu_);
    holdReads_ = n;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<ServiceStatus> status;
  std::atomic<const char*> failWith{nullptr};
  std::atomic<int> registers{0}, unregisters{0}, reads{0};
  std::atomic<int> waiting{0};  // calls held now

 private:
  base::Error change(std::atomic<int>& count, ServiceStatus to) {
    {
      std::unique_lock lock(mu_);
      if (holdChanges_) wait(lock);
    }
    count++;
    if (const char* why = failWith) return base::NewError(why);
    status = to;
    return {};
  }
  void wait(std::unique_lock<std::mutex>& lock) {
    waiting++;
    cv_.wait_for(lock, 20s, [this] { return released_; });
    waiting--;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdChanges_ = false;
  int holdReads_ = 0;
  bool released_ = false;
};

// A fresh short directory under /tmp (socket paths must fit), removed at the end.
class ShortDir {
 public:
  ShortDir() {
    std::string tmpl = "/tmp/kapp-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ShortDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A listening Unix socket whose connections `serve` handles, one thread
// each: serve gets the descriptor and the request line the client sent.
class ScriptedAgent {
 public:
  using Serve = std::function<void(int fd, const std::string& request)>;
  ScriptedAgent(std::string path, Serve serve) : path_(std::move(path)), serve_(std::move(serve)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedAgent() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Requests received so far, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int accepted() const { return accepted_; }
  // Connections whose serve function has returned and that are closed.
  int answered() const { return answered_; }

  // Helpers for serve functions.
  static void Write(int fd, const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  void acceptLoop() {
    // Bounded by the listener: the destructor shuts it down.
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      conns_.emplace_back([this, c] {
        std::string line;
        char ch;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (line.size() < 4096 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(line);
        }
        serve_(c, line);
        ::close(c);
        answered_++;
      });
    }
  }
  std::string path_;
  Serve serve_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

}  // namespace kestrun::app::testing
