// Test helpers of the control package: a short temporary directory, an
// I/O context with threads, a scriptable Handler, a served socket and a raw
// client that shows exactly what the server writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "control/listen.hpp"
#include "control/server.hpp"

namespace kestrun::testing {

using namespace control;

// A fresh directory under /tmp (short, so socket paths fit), removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/kctl-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An io_context run by two threads until the object goes.
class IoThreads {
 public:
  IoThreads() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A Handler whose answers the test sets; it records the revoke matches.
class FakeHandler : public Handler {
 public:
  base::Result<std::vector<Device>> Devices() override {
    std::lock_guard lock(mu);
    if (devicesErr) return devicesErr;
    return devices;
  }
  base::Result<PairInvite> Pair() override {
    std::lock_guard lock(mu);
    if (pairErr) return pairErr;
    return invite;
  }
  base::Result<std::vector<Device>> Revoke(const std::string& match) override {
    std::lock_guard lock(mu);
    revoked.push_back(match);
    if (revokeErr) return revokeErr;
    return removed;
  }
  control::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }

  std::mutex mu;
  std::vector<Device> devices, removed;
  base::Error devicesErr, pairErr, revokeErr;
  PairInvite invite;
  control::Status status;
  std::vector<std::string> revoked;
};

// Listen + Serve on a thread of its own, stopped at the end.
class Served {
 public:
  Served(const std::string& addr, std::shared_ptr<Handler> h, ServeOptions opts = {}) {
    auto l = Listen(addr);
    if (!l) {
      ADD_FAILURE() << "Listen: " << l.error().Message();
      return;
    }
    thread_ = std::thread([this, l = std::move(*l), h, opts]() mutable {
      result_ = Serve(ctx_, std::move(l), h, io_.io().get_executor(), opts);
    });
  }
  ~Served() { Stop(); }
  // Cancels the context and waits for Serve; returns its error.
  base::Error Stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  IoThreads io_;
  base::Context ctx_ = base::Context::Background().child();
  std::thread thread_;
  base::Error result_;
};

// What a raw client saw: the bytes the server wrote and whether it closed.
struct Seen {
  std::string bytes;
  bool closed = false;  // EOF or reset; false when `wait` ran out first
  std::chrono::milliseconds after{0};
};

inline int rawConnect(const std::string& addr) {
  int fd = -1;
  std::error_code ec = connectUnix(addr, fd);
  if (ec) ADD_FAILURE() << "connect " << addr << ": " << ec.message();
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads until the server closes or `wait` passes; closes fd.
inline Seen readAll(int fd, std::chrono::milliseconds wait) {
  Seen s;
  auto start = std::chrono::steady_clock::now();
  auto end = start + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      s.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    s.closed = true;
    break;
  }
  s.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  return s;
}

// Sends `data` (and half-closes when asked) and reads what comes back.
inline Seen roundTrip(const std::string& addr, const std::string& data, bool halfClose = false,
                     std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  int fd = rawConnect(addr);
  if (fd < 0) return {};
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading early
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  return readAll(fd, wait);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kestrun::testing

namespace kestrun::testing {

using namespace control;

// Runs `fn` in a forked child as uid/gid `id` (no supplementary groups) and
// returns what it returned; "" with a test failure when the child fails.
// Only for root. The child uses plain system calls and the control
// library, and ends with _exit.
template <class Fn>
std::string runAs(uid_t id, Fn fn) {
  int p[2];
  if (::pipe(p) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(3);
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (int i = 0; i < 200; ++i) {  // at most 20 s
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "child failed, status " << status;
  return out;
}

// A socket listening at a path, bound by a child process running as another
// user, which counts the connections it accepts and the bytes it is sent.
class PlantedSocket {
 public:
  PlantedSocket(const std::string& path, uid_t id) {
    int ready[2], stop[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(3);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.c_str(), path.size());
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 8) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      long conns = 0, bytes = 0;
      for (int round = 0; round < 300; ++round) {  // at most 30 s
        pollfd fds[2] = {{l, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents == 0) break;  // stopped, nothing waiting to be accepted
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) continue;
        ++conns;
        pollfd cp{c, POLLIN, 0};
        char buf[256];
        while (::poll(&cp, 1, 200) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          bytes += n;
        }
        ::close(c);
      }
      char out[64];
      int len = std::snprintf(out, sizeof out, "conns=%ld bytes=%ld", conns, bytes);
      (void)!::write(report[1], out, static_cast<std::size_t>(len));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
    pollfd pf{ready[0], POLLIN, 0};
    char c;
    ok_ = ::poll(&pf, 1, 10'000) > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~PlantedSocket() { Finish(); }
  bool ok() const { return ok_; }
  // Stops the child and returns "conns=N bytes=M".
  std::string Finish() {
    if (pid_ <= 0) return report_text_;
    ::close(stop_);
    char buf[64];
    pollfd pf{report_, POLLIN, 0};
    if (::poll(&pf, 1, 10'000) > 0) {
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n > 0) report_text_.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return report_text_;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1, report_ = -1;
  bool ok_ = false;
  std::string report_text_;
};

}  // namespace kestrun::testing
