// Relays for tests of whole sessions.
//
// LocalRelay runs the development relay (relay::RelayServer) in-process on
// loopback, with one client token, and follows its log to tell tests what
// it did: which agents are online, which sessions it announced and which of
// them an agent rejected.
//
// RoutingProxy is a relay that misbehaves in a way the real one never
// does: it sits in front of a relay and rewrites the target of every
// upgrade request (a relay that hands a session to the wrong computer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay.hpp"
#include "testing/tcp.hpp"

namespace kestrun::testing {

using namespace std::chrono_literals;

class LocalRelay {
 public:
  // `opts.listen`, `opts.tokens` and `opts.logf` are the relay's own; the
  // rest is taken as given (two I/O threads unless set).
  explicit LocalRelay(relay::Options opts = {});
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  // "ws://127.0.0.1:PORT/" (the trailing slash as agents are often given it).
  std::string url() const { return server_->url() + "/"; }
  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }
  relay::RelayServer& server() { return *server_; }

  // Waits until agent `agentID` is online (its control connection
  // registered); false after `limit`.
  bool WaitAgent(const std::string& agentID, std::chrono::milliseconds limit = 10s) const;

  struct Rejected {
    std::string session;
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  // The sessions an agent rejected, in order, once there are at least `n`
  // (fewer after `limit`).
  std::vector<Rejected> WaitRejects(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  // The sessions announced to agents, in order, once there are at least
  // `n` (fewer after `limit`).
  std::vector<std::string> Announced(std::size_t n = 0, std::chrono::milliseconds limit = 10s) const;
  // How the agent's log names the i-th announced session (0-based): the
  // start of its ID. Waits for it to be announced; "?" when it was not.
  std::string Tag(std::size_t i) const;
  // Sessions the agent joined so far.
  std::uint64_t Joined() const { return server_->counters().sessions_joined; }
  // Every log line so far.
  std::vector<std::string> Lines() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::set<std::string> online;
    std::vector<std::string> announced;
    std::vector<Rejected> rejects;
    void Add(std::string_view line);
  };
  std::string token_ = "t0ken";
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::unique_ptr<relay::RelayServer> server_;
};

// A relay in front of the relay on `relayPort` that rewrites the target of
// every upgrade request from `fromPath` to `toPath` and then passes the
// bytes through unchanged both ways (ws only).
class RoutingProxy {
 public:
  RoutingProxy(std::uint16_t relayPort, std::string fromPath, std::string toPath);
  std::string url() const { return "ws://" + server_.address(); }

 private:
  void serve(int fd);
  std::uint16_t relay_port_;
  std::string from_, to_;
  TcpServer server_;  // last: its threads use the members above
};

}  // namespace kestrun::testing
