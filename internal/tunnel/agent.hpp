// The agent: its relay control loop, remote sessions and pairing sessions.
//
// An Agent is built once (fields first, then SetTarget), shared by reference
// among all tasks and kept for the life of the process. Its public
// operations are safe from any thread; Run blocks the calling thread (which
// must not be a runtime thread) and runs the loop on the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "pairing/window.hpp"

namespace kestrun::tunnel {

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  std::string RelayURL;
  identity::IdentityPtr Identity;
  std::shared_ptr<pairing::Store> Devices;
  std::string Name;
  std::function<void()> OnOnline;  // optional
  base::LogFunc Logf;              // optional

  // Runs the reconnect loop until ctx is cancelled; returns ctx's error.
  base::Error Run(const base::Context& ctx);

  bool Online() const { return online_.load(); }
  // A fresh pairing window (replacing the previous one) and its invite.
  base::Result<pairing::Invite> OpenPairing();
  // Cancels the live sessions of a device; returns how many.
  std::size_t EndSessions(const std::string& fingerprint);
  void SetTarget(std::string target, std::string proto);
  std::pair<std::string, std::string> TargetInfo() const;

  std::string sessionPath(const std::string& session) const;
  void logf(std::string_view msg) const {
    if (Logf) Logf(msg);
  }

  // Session table (public for the control handler and tests).
  std::uint64_t track(const std::string& fingerprint, std::function<void()> cancel);
  void untrack(const std::string& fingerprint, std::uint64_t id);

  // Clock correction learned from the relay (nanoseconds).
  std::int64_t clockOffset() const { return clock_offset_.load(); }

 private:
  friend struct AgentInternals;  // the coroutines in agent.cpp
  mutable std::mutex mu_;
  std::string target_;
  std::string proto_;
  std::shared_ptr<pairing::Window> window_;
  std::map<std::string, std::map<std::uint64_t, std::function<void()>>> sessions_;
  std::uint64_t next_id_ = 0;
  std::atomic<std::int64_t> clock_offset_{0};
  std::atomic<bool> online_{false};
};

using AgentPtr = std::shared_ptr<Agent>;

}  // namespace kestrun::tunnel
