// The agent's answers on its control socket: status, pairing invites, the
// paired devices and revoking one of them.
//
// The control server calls these from a pool of its own, never from an I/O
// thread, and from several connections at once. The handler keeps no state
// of its own: it reads the agent (whose lock guards the target and the
// pairing window), the device store (its own lock) and the cached target
// probe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/server.hpp"
#include "pairing/store.hpp"
#include "target.hpp"
#include "tunnel/agent.hpp"

namespace kestrun::agentcmd {

class controlHandler : public control::Handler {
 public:
  // `answers` tells whether the target accepts connections (the process's
  // cached probe unless a test gives another).
  explicit controlHandler(tunnel::AgentPtr a, TargetTest answers = targetAnswers);

  base::Result<std::vector<control::Device>> Devices() override;
  base::Result<control::PairInvite> Pair() override;
  // Changes the file first, so that a revoked phone that reconnects at once
  // is already refused; then ends the sessions of every removed device and
  // logs "revoked %q (%s), ending %d open session(s)" for each. When saving
  // fails after devices matched, their sessions still end and the lines are
  // still logged, and the error is the answer.
  base::Result<std::vector<control::Device>> Revoke(const std::string& match) override;
  control::Status Status() override;

 private:
  tunnel::AgentPtr a_;
  TargetTest answers_;
};

// Stored devices as reported: name, fingerprint of the key, pairing time;
// in the same order.
std::vector<control::Device> controlDevices(const std::vector<pairing::Device>& list);

}  // namespace kestrun::agentcmd
