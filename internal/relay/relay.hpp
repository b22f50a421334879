// A development relay: admits agents by their signed authorization and
// clients by an access token, announces each client's session to its agent
// on the agent's control connection and joins the two session WebSockets,
// passing every message and the closing handshake from one to the other.
//
// RelayServer runs in-process (tests, benchmarks) as well as in the
// kestrun-relay program. Its I/O runs on a few threads of its own, each with
// its own io_context; every connection lives on one of them.
//
// Close codes the relay sends to clients:
//   4000 "the computer did not answer"  the agent did not join in time
//   4001 the agent's reason              the agent rejected the session
//   4002 "replaced by a newer connection" (to an agent's older control
//        connection)
//   1011 "the computer's connection failed"  the agent's end broke while
//        joining
//   1009 "message too big"               the other end sent more than the limit
//   4003 "agent is offline"              the agent went offline while the
//        client was being admitted
//   1001 "the client is gone"            (to an agent joining a session
//        whose client has left)
//   1002 (no reason)                     the end sent a close code that
//        RFC 6455 does not allow; the other end is dropped
// A close from one end of a joined session reaches the other end with the
// same code and reason; a broken end drops the other without a handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace kestrun::relay {

struct Options {
  // host:port to listen on; port 0 picks a free one. Besides the WebSocket
  // paths it answers GET /healthz (see status.hpp).
  std::string listen = "127.0.0.1:8080";
  // host:port of a second listener, plain HTTP, for GET /metrics (the
  // counters in the Prometheus text format) and /healthz; empty: none. The
  // counters are never served on `listen`, which faces the agents.
  std::string metrics_listen;
  // Access tokens for clients. None: every client is refused.
  std::vector<std::string> tokens;
  // PEM certificate chain and private key; both set → wss (TLS 1.2+).
  std::string cert_file;
  std::string key_file;
  // How far an agent's signed time may be from the relay's clock.
  std::chrono::nanoseconds skew = std::chrono::seconds(30);
  // Added to the relay's own clock (a testing aid for clock-skew handling).
  std::chrono::nanoseconds clock_offset{0};
  // How long a client waits for the agent to join its session.
  std::chrono::nanoseconds join_timeout = std::chrono::seconds(15);
  // Limit for TLS handshake and reading the HTTP request of a new
  // connection. The first connection closed at it is logged, the others
  // counted in one line each 10 s.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // A WebSocket that received nothing for this long is pinged, and dropped
  // when another such period passes without anything received. A message
  // that has begun must arrive whole within it, and one sent must be taken
  // by the peer within half of it, or the connection is dropped.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Largest incoming WebSocket message, in bytes.
  std::size_t max_message = 1 << 20;
  // Messages ("open", about 70 bytes each) that may wait for an agent's
  // control connection once the socket takes no more; an agent that falls
  // further behind is dropped.
  std::size_t agent_queue = 1024;
  // I/O threads; 0 means one per hardware thread, at most 8.
  int threads = 0;
  // Where log lines go; empty means no logging.
  base::LogFunc logf;
};

// Totals since start; cheap to read at any time.
struct Counters {
  std::uint64_t agents_online = 0;     // control connections up now
  std::uint64_t sessions_active = 0;   // joined sessions now forwarding
  std::uint64_t sessions_started = 0;  // clients admitted
  std::uint64_t sessions_joined = 0;   // sessions the agent joined
  std::uint64_t sessions_ended = 0;    // joined sessions that finished
  std::uint64_t messages = 0;          // messages forwarded
  std::uint64_t bytes = 0;             // payload bytes forwarded
  std::uint64_t refused = 0;           // HTTP requests answered with an error
};

class RelayServer {
 public:
  // Binds, logs "listening on ADDR" and starts serving.
  static base::Result<std::unique_ptr<RelayServer>> Start(Options opts);
  ~RelayServer();  // Stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Starts a graceful stop: /healthz answers 503 "stopping" (so a load
  // balancer takes the relay out) and new agent control connections are
  // refused with 503 "the relay is stopping"; everything else goes on
  // until Stop(). Idempotent, callable from any thread.
  void Drain();
  // Closes the listeners and every connection, then ends the I/O threads.
  // Idempotent; must not be called from one of the relay's own threads.
  void Stop();
  // Blocks until Stop() has run (from another thread or a signal handler's
  // helper thread).
  void Wait();

  std::uint16_t port() const;
  // The bound address, "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;
  // "ws://ADDR" or "wss://ADDR".
  std::string url() const;
  // The metrics listener's bound address, "" without one.
  std::string metrics_address() const;
  Counters counters() const;

 private:
  struct Impl;
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::relay
