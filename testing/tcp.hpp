// Plain TCP on loopback for the unit tests, the integration tests and the
// benchmarks: a small multi-connection server with a handler per
// connection (an echo target among them), connected socket pairs and
// bounded blocking reads and writes, and a listener that accepts nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrun::testing {

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port with read and write time limits of `limit`
// on the socket; an empty Fd on failure.
Fd Dial(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Two connected TCP sockets on loopback (no delay, `limit` on reads and
// writes of both).
bool TcpPair(Fd& a, Fd& b, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Writes all of `data`; false on error or time-out.
bool WriteAll(int fd, const void* data, std::size_t n);
inline bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }
// Reads exactly n bytes; false on error, time-out or an early end.
bool ReadFull(int fd, void* data, std::size_t n);
// Reads until the peer's end of data (at most `max` bytes); false when an
// error or time-out came first.
bool ReadToEnd(int fd, std::string& out, std::size_t max = 1 << 20);
// Half-closes for writing.
void ShutWrite(int fd);

// A TCP server on 127.0.0.1 with an ephemeral port that runs `handler` on
// a thread of its own for every accepted connection (with time limits of
// 30 s on its reads and writes). The destructor stops accepting, shuts
// every connection down and joins the handlers.
class TcpServer {
 public:
  using Handler = std::function<void(TcpServer& server, int fd)>;
  explicit TcpServer(Handler handler);
  // Accepts from `listener`, a listening socket on 127.0.0.1.
  TcpServer(Fd listener, Handler handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Total bytes the handlers reported through Count().
  std::int64_t received() const { return received_.load(); }
  void Count(std::size_t n) { received_ += static_cast<std::int64_t>(n); }
  // Waits until `n` connections have been accepted and their handlers
  // have returned; false after `timeout`.
  bool WaitDone(int n, std::chrono::milliseconds timeout);

 private:
  void acceptLoop();
  Handler handler_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> done_{0};
  std::atomic<std::int64_t> received_{0};
  std::mutex mu_;
  std::vector<int> live_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A handler that echoes everything back, counting it, and half-closes once
// the peer has ended its side.
void Echo(TcpServer& server, int fd);

// A socket on 127.0.0.1 listened on and never accepted from: its backlog
// is none and its accept queue holds a connection of its own, so the
// kernel leaves every later SYN unanswered and a connect to it waits until
// its own time-out. Release() gives the listener up to be accepted from
// (a TcpServer), its own connection closed.
class DeafListener {
 public:
  DeafListener();
  DeafListener(const DeafListener&) = delete;
  DeafListener& operator=(const DeafListener&) = delete;

  // Whether the accept queue is full (the kernel says so); false when the
  // socket could not be made or filled.
  bool full() const;
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Fd Release();

 private:
  Fd listener_;
  Fd filler_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrun::testing
