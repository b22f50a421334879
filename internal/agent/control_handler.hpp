// The agent's answers on its control socket: status, pairing invites, the
// paired devices and revoking one of them.
//
// The control server calls these from a pool of its own, and from several
// connections at once; StatusNow alone runs on an I/O thread, answering from
// the probe's cache without waiting. The handler keeps no state of its own:
// it reads the agent (whose lock guards the target and the pairing window),
// the device store (its own lock) and the cached target probe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/target.hpp"
#include "control/server.hpp"
#include "pairing/store.hpp"

namespace kestrun::agent {

class controlHandler : public control::Handler {
 public:
  // Over the process's cached probe (targetAnswers, targetAnswerCached).
  explicit controlHandler(AgentPtr a);
  // `answers` tells whether the target accepts connections, possibly
  // waiting for a probe; `cached` gives its answer only when it needs no
  // waiting (without it, StatusNow always defers to Status).
  controlHandler(AgentPtr a, TargetTest answers, TargetPeek cached = {});

  base::Result<std::vector<control::Device>> Devices() override;
  base::Result<control::PairInvite> Pair() override;
  // Pair() for a phone paired `d` only (within pairing::MinPairFor and
  // MaxPairFor, else that error).
  base::Result<control::PairInvite> PairFor(std::chrono::seconds d) override;
  // Changes the file first, so that a revoked phone that reconnects at once
  // is already refused; then ends the sessions of every removed device and
  // logs "revoked %q (%s), ending %d open session(s)" for each. When saving
  // fails after devices matched, their sessions still end and the lines are
  // still logged, and the error is the answer.
  base::Result<std::vector<control::Device>> Revoke(const std::string& match) override;
  // The established sessions, in the order they opened.
  base::Result<std::vector<control::Session>> Sessions() override;
  // Ends the sessions tagged `tag` through the cancel a revocation runs,
  // their history reason "ended"; "no open session %q" when none is.
  base::Error End(const std::string& tag) override;
  // The agent's SessionHistory (none without one).
  base::Result<std::vector<control::PastSession>> History(std::size_t limit) override;
  control::Status Status() override;
  // Status() when `cached` knows the target's answer.
  std::optional<control::Status> StatusNow() override;

 private:
  control::Status report(const std::string& target, const std::string& proto, bool answers) const;

  AgentPtr a_;
  TargetTest answers_;
  TargetPeek cached_;
};

// Stored devices as reported: name, fingerprint of the key, pairing time;
// in the same order.
std::vector<control::Device> controlDevices(const std::vector<pairing::Device>& list);

}  // namespace kestrun::agent
