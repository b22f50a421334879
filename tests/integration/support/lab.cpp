/*
 * Runs the bench's target server inside the test process and records what its connections did. The
 * onServed callback updates a shared State under its mutex as each connection ends, and WaitDone
 * sleeps on the same State's condition variable. Call WaitDone before received() or tail(), which
 * return at once with whatever has been recorded.
 */
#include "lab.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestrun::integration {

Digest ExpectedDigest(std::uint64_t seed, std::uint64_t n) {
  DataStream data(seed);
  Sha256 h;
  // The stream is hashed in 64 KiB pieces, so memory stays flat for large `n`: 100000 bytes go as
  // 65536 and then 34464.
  std::vector<unsigned char> buf(1 << 16);
  while (n > 0) {
    std::size_t k = n < buf.size() ? static_cast<std::size_t>(n) : buf.size();
    data.Fill(buf.data(), k);
    h.Update(buf.data(), k);
    n -= k;
  }
  return h.Final();
}

LabServer::LabServer() {
  // The connections outlive nothing of this object's but the state they
  // report to, which they share.
  // As many connections as the tests' floods of set-ups hold open at once.
  auto server = bench::TargetServer::Listen({.maxConns = 1024, .onServed = [state = state_](const bench::Served& s) {
    std::lock_guard lock(state->mu);
    state->ended++;
    state->received += s.received;
    if (s.mode == 's') state->tail = s.tailEnded ? s.tail : "(read failed after " + s.tail + ")";
    state->cv.notify_all();
  }});
  if (!server) {
    std::fprintf(stderr, "target server: %s\n", server.error().Message().c_str());
    std::abort();
  }
  server_ = *server;
  if (base::Error e = bench::serveTarget(server_)) {
    std::fprintf(stderr, "target server: %s\n", e.Message().c_str());
    std::abort();
  }
  address_ = server_->address();
  port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
}

LabServer::~LabServer() { server_->Close(); }

bool LabServer::WaitDone(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // `ended` counts from construction and is not reset, so `n` is a running total, not the number
  // still to come.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

std::uint64_t LabServer::received() {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::string LabServer::tail() {
  std::lock_guard lock(state_->mu);
  return state_->tail;
}

}  // namespace kestrun::integration
