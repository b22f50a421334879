#include "testing/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrun::testing {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void SetLimits(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on 127.0.0.1:port (0: ephemeral) with `backlog`.
Fd Listen(std::uint16_t port, std::uint16_t& bound, int backlog = 512) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), backlog) != 0) return {};
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Fd Dial(std::uint16_t port, std::chrono::milliseconds limit) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in a = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  SetLimits(fd.get(), limit);
  return fd;
}

bool TcpPair(Fd& a, Fd& b, std::chrono::milliseconds limit) {
  std::uint16_t port = 0;
  Fd l = Listen(0, port);
  if (!l) return false;
  a = Dial(port, limit);
  if (!a) return false;
  pollfd p{l.get(), POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  b = Fd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!b) return false;
  SetLimits(b.get(), limit);
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ReadToEnd(int fd, std::string& out, std::size_t max) {
  char buf[16384];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return true;
    if (r < 0) return false;
    out.append(buf, static_cast<std::size_t>(r));
    if (out.size() > max) return false;
  }
}

void ShutWrite(int fd) { shutdown(fd, SHUT_WR); }

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = Listen(0, port_);
  if (listener_) acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpServer::TcpServer(Fd listener, Handler handler) : handler_(std::move(handler)), listener_(std::move(listener)) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (listener_ && getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
}

TcpServer::~TcpServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : handlers_) t.join();
}

void TcpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetLimits(fd, std::chrono::seconds(30));
    accepted_++;
    std::lock_guard lock(mu_);
    live_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      handler_(*this, fd);
      {
        std::lock_guard inner(mu_);
        std::erase(live_, fd);
      }
      close(fd);
      done_++;
    });
  }
}

bool TcpServer::WaitDone(int n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (done_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Echo(TcpServer& server, int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    server.Count(static_cast<std::size_t>(r));
    if (!WriteAll(fd, buf, static_cast<std::size_t>(r))) return;
  }
  shutdown(fd, SHUT_WR);
}

DeafListener::DeafListener() {
  listener_ = Listen(0, port_, 0);
  if (!listener_) return;
  // With a backlog of none the queue is full once it holds one
  // connection: this one, whose handshake the kernel completes at once.
  filler_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a = Loopback(port_);
  if (!filler_ || (connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
    filler_.reset();
    return;
  }
  pollfd p{filler_.get(), POLLOUT, 0};
  if (poll(&p, 1, 5000) != 1) filler_.reset();
}

bool DeafListener::full() const {
  if (!listener_ || !filler_) return false;
  // For a listening socket the kernel reports the accept queue's length
  // and its bound in these two fields.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listener_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

Fd DeafListener::Release() {
  filler_.reset();
  return std::move(listener_);
}

}  // namespace kestrun::testing
