// The agent's system service on Linux: the systemd unit kestrun-agent.service,
// driven through systemctl.
//
//   not-found unit          -> not found
//   masked unit             -> requires approval (an administrator blocked it)
//   enabled unit file       -> enabled
//   anything else           -> not registered
// Register is "systemctl enable --now", Unregister "systemctl disable --now";
// neither waits for the start or stop job. Errors carry systemctl's words.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model/services.hpp"

namespace kestrun::app {

class SystemdService : public Service {
 public:
  explicit SystemdService(std::string unit = "kestrun-agent.service") : unit_(std::move(unit)) {}
  ServiceStatus Status() override;
  base::Error Register() override;
  base::Error Unregister() override;

 private:
  std::string unit_;
};

// Runs `program` with `args` (found on PATH) for at most `timeout`; its
// standard output, or an error with its standard error's last line.
base::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

}  // namespace kestrun::app
