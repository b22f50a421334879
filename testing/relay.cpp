#include "testing/relay.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace kestrun::testing {

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Follows the relay's own log lines:
//   "agent ID online from PEER…"  "agent ID offline: …"
//   "session SID: connection for agent ID…"  "session SID: pairing for agent ID…"
//   "session SID: rejected by the computer: REASON"
void LocalRelay::State::Add(std::string_view line) {
  std::lock_guard lock(mu);
  lines.emplace_back(line);
  if (StartsWith(line, "agent ")) {
    std::string_view rest = line.substr(6);
    std::string_view id = rest.substr(0, rest.find(' '));
    rest.remove_prefix(id.size());
    if (StartsWith(rest, " online from ")) online.emplace(id);
    if (StartsWith(rest, " offline: ")) online.erase(std::string(id));
  } else if (StartsWith(line, "session ")) {
    std::string_view rest = line.substr(8);
    std::size_t colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      std::string sid(rest.substr(0, colon));
      rest.remove_prefix(colon + 2);
      if (StartsWith(rest, "connection for agent ") || StartsWith(rest, "pairing for agent ")) {
        announced.push_back(sid);
      } else if (constexpr std::string_view rejected = "rejected by the computer: "; StartsWith(rest, rejected)) {
        rejects.push_back(Rejected{sid, std::string(rest.substr(rejected.size()))});
      }
    }
  }
  cv.notify_all();
}

LocalRelay::LocalRelay(relay::Options opts) {
  opts.listen = "127.0.0.1:0";
  opts.tokens = {token_};
  if (opts.threads == 0) opts.threads = 2;
  // The relay's lines may still come while the relay stops.
  opts.logf = [st = st_](std::string_view line) {
    if (std::getenv("KESTRUN_TEST_LOG")) std::fprintf(stderr, "relay: %.*s\n", int(line.size()), line.data());
    st->Add(line);
  };
  auto s = relay::RelayServer::Start(std::move(opts));
  if (!s) {
    std::fprintf(stderr, "the test relay did not start: %s\n", s.error().Message().c_str());
    std::abort();
  }
  server_ = std::move(*s);
}

LocalRelay::~LocalRelay() { server_->Stop(); }

bool LocalRelay::WaitAgent(const std::string& agentID, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->online.count(agentID) != 0; });
}

std::vector<LocalRelay::Rejected> LocalRelay::WaitRejects(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  st_->cv.wait_for(lock, limit, [&] { return st_->rejects.size() >= n; });
  return st_->rejects;
}

std::vector<std::string> LocalRelay::Announced(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  st_->cv.wait_for(lock, limit, [&] { return st_->announced.size() >= n; });
  return st_->announced;
}

std::string LocalRelay::Tag(std::size_t i) const {
  auto all = Announced(i + 1);
  return i < all.size() ? all[i].substr(0, 8) : "?";
}

std::vector<std::string> LocalRelay::Lines() const {
  std::lock_guard lock(st_->mu);
  return st_->lines;
}

// ---------------------------------------------------------------------------

RoutingProxy::RoutingProxy(std::uint16_t relayPort, std::string fromPath, std::string toPath)
    : relay_port_(relayPort),
      from_(std::move(fromPath)),
      to_(std::move(toPath)),
      server_([this](TcpServer&, int fd) { serve(fd); }) {}

void RoutingProxy::serve(int fd) {
  auto recvSome = [](int from, void* p, std::size_t n) {
    for (;;) {
      ssize_t r = ::recv(from, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (recvSome(fd, &c, 1) != 1) return;
    head.push_back(c);
  }
  std::size_t at = head.find(from_);
  if (at != std::string::npos) head.replace(at, from_.size(), to_);
  Fd up = Dial(relay_port_);
  if (!up || !WriteAll(up.get(), head)) return;
  auto copy = [&](int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t r = recvSome(from, buf, sizeof buf);
      if (r <= 0 || !WriteAll(to, buf, static_cast<std::size_t>(r))) break;
    }
    ShutWrite(to);
  };
  std::thread down([&] { copy(up.get(), fd); });
  copy(fd, up.get());
  down.join();
}

}  // namespace kestrun::testing
