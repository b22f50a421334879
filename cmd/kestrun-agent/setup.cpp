/*
 * Turns one yes-or-no answer about the target into the status word.
 */
#include "setup.hpp"

namespace kestrun::agentcmd {

std::string setupProblem(const std::string& target, const TargetTest& answers) {
  return answers(target) ? "" : setupScreenSharingOff;
}

}  // namespace kestrun::agentcmd
