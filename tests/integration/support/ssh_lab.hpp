// The SSH references of the benchmarks: a throw-away sshd on a loopback
// port (Debian's OpenSSH, a generated host key and one authorized key in a
// temporary directory) and ssh clients through it: the direct forward
// (ssh -N -L to the target) and SSH through a relay host (the computer keeps
// ssh -R to this sshd, the viewer's side ssh -L to the port that opens
// there).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "programs.hpp"

namespace kestrun::integration {

// The path of program `name` on PATH (or in /usr/sbin, /sbin), "" when
// there is none.
std::string Which(const std::string& name);

// A loopback port that nothing holds right now, for a program that is to
// listen on it (UnusedPort keeps its port bound, to stay dead); 0 when none
// could be found.
std::uint16_t FreePort();

class SshLab {
 public:
  // Starts sshd and the direct forward to 127.0.0.1:targetPort. The forward
  // counts as up once `probe` sent through it brings back its last byte
  // first (the target must answer so; the default is the target server's
  // echo request and one byte). Empty on success, else why the references
  // are not available.
  std::string Start(std::uint16_t targetPort, const std::string& probe = "ex");
  // The relay host's row: ssh -R from the computer, ssh -L from the viewer.
  std::string StartRelayed(std::uint16_t targetPort, const std::string& probe = "ex");

  ~SshLab();

  std::uint16_t directPort() const { return directPort_; }
  std::uint16_t relayedPort() const { return relayedPort_; }
  // The cipher the direct forward's client chose ("" when not seen).
  const std::string& cipher() const { return cipher_; }
  pid_t sshdPid() const { return sshd_ ? sshd_->pid() : 0; }
  pid_t computerPid() const { return computer_ ? computer_->pid() : 0; }
  pid_t viewerPid() const { return viewer_ ? viewer_->pid() : 0; }
  pid_t directPid() const { return direct_ ? direct_->pid() : 0; }

 private:
  // Starts `ssh -N` with `forward` and waits until the probe makes the
  // round trip through port `through` (the -L port; for -R the port it
  // opens at sshd; 0: the -L port of `forward`).
  std::string Forward(std::unique_ptr<Process>& out, std::vector<std::string> forward, const std::string& probe,
                      std::uint16_t through = 0);

  TempDir dir_;
  std::string keygen_, ssh_, user_;
  std::unique_ptr<Process> sshd_, direct_, computer_, viewer_;
  std::uint16_t sshPort_ = 0, directPort_ = 0, relayedPort_ = 0;
  std::string cipher_;
};

}  // namespace kestrun::integration
