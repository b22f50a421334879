// The "setup" value of the agent's status: what stops sessions from
// reaching the local remote-desktop server, as a short fixed word the app
// and the commands show.
//
// The only problem this platform can see is a target that does not accept
// connections; it reads "screen-sharing-off" whatever the protocol.
#pragma once

#include <string>

#include "agent/target.hpp"

namespace kestrun::agent {

inline constexpr char setupScreenSharingOff[] = "screen-sharing-off";

// "" when `answers` says the target accepts connections, else
// setupScreenSharingOff. `answers` is normally the cached probe
// (targetAnswers), so a status asked for often costs at most one probe per
// probeCacheTTL.
std::string setupProblem(const std::string& target, const TargetTest& answers);

}  // namespace kestrun::agent
