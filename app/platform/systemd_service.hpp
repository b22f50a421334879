// The agent's system service on Linux: the systemd unit kestrun-agent.service,
// driven through systemctl.
//
//   not-found unit          -> not found
//   masked unit             -> requires approval (an administrator blocked it)
//   enabled unit file       -> enabled
//   anything else           -> not registered
// Register is "systemctl enable --now", Unregister "systemctl disable --now";
// neither waits for the start or stop job, but either may wait for the user
// at an authorization prompt. Errors carry systemctl's words. Every call
// blocks: the Model makes them on its workers.
#pragma once

#include <atomic>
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
  // Ends the systemctl that runs now, and any later one at once (the app is
  // quitting: a change waiting at a prompt is given up). Any thread.
  void Stop() { stop_ = true; }

 private:
  std::string unit_;
  std::atomic<bool> stop_{false};
};

// Runs `program` with `args` (found on PATH, standard input /dev/null, the
// environment inherited) for at most `timeout`, or until *stop is set; its
// standard output. Else an error: its standard error's last line, or
// "PROGRAM failed with status N" (N the signal's number when one ended it),
// "PROGRAM did not finish", or "PROGRAM: execvp: …" when it cannot start.
// When it ran and failed, *failedOutput (if given) gets its standard output.
// Any thread.
base::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr,
                                  std::string* failedOutput = nullptr);

}  // namespace kestrun::app
