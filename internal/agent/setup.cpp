#include "agent/setup.hpp"

namespace kestrun::agent {

std::string setupProblem(const std::string& target, const TargetTest& answers) {
  return answers(target) ? "" : setupScreenSharingOff;
}

}  // namespace kestrun::agent
