/*
 * Builds SSH tunnels on loopback to compare against. Start makes keys and a configuration, runs
 * sshd, then opens the direct forward; StartRelayed adds two more clients through the same sshd,
 * so it needs a successful Start first. Both rely on Forward, which counts a tunnel as up only
 * after a probe has made the round trip. Errors travel as text, with an empty string for success.
 */
#include "ssh_lab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net.hpp"

namespace kestrun::integration {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a tool to its end, for at most 30 seconds; a timeout and a nonzero exit both count as
// failure, with the tool's error output in `why`.
bool RunTool(const std::string& path, const std::vector<std::string>& args, std::string& why) {
  Process p(path, args);
  if (!p.started()) {
    why = p.startError();
    return false;
  }
  auto st = p.Wait(30s);
  if (st && *st == 0) return true;
  why = path + " failed: " + p.Err();
  return false;
}

}  // namespace

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // sshd usually lives in an sbin directory, which an ordinary user's PATH may lack.
  dirs += ":/usr/sbin:/sbin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    // With "/a:/b" the first round takes "/a" and moves `at` to 3; the second finds no colon,
    // takes the rest, "/b", and ends the loop. Empty entries are skipped.
    std::size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string p = d + "/" + name;
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

std::uint16_t FreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, so the kernel picks the port at bind, and getsockname reads it back
  // into `a`.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

std::string SshLab::Start(std::uint16_t targetPort, const std::string& probe) {
  keygen_ = Which("ssh-keygen");
  ssh_ = Which("ssh");
  std::string sshd = Which("sshd");
  if (keygen_.empty() || ssh_.empty() || sshd.empty()) return "ssh, ssh-keygen or sshd not found (openssh-server)";
  std::string why;
  for (const char* k : {"host_key", "user_key"}) {
    if (!RunTool(keygen_, {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file(k)}, why)) return why;
  }
  std::error_code ec;
  // ssh-keygen writes the public half beside the private key as user_key.pub; a copy of it is the
  // whole list of keys that sshd accepts.
  std::filesystem::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"), ec);
  if (ec) return "authorized_keys: " + ec.message();
  // sshd started by root insists on its privilege separation directory.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);

  std::string config = dir_.file("sshd_config");
  std::FILE* f = std::fopen(config.c_str(), "w");
  if (!f) return "cannot write " + config;
  std::fprintf(f,
               "ListenAddress 127.0.0.1\n"
               "HostKey %s\n"
               "PidFile %s\n"
               "AuthorizedKeysFile %s\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "PubkeyAuthentication yes\n"
               "AllowTcpForwarding yes\n"
               "PrintMotd no\n"
               "LogLevel ERROR\n",
               dir_.file("host_key").c_str(), dir_.file("sshd.pid").c_str(), dir_.file("authorized_keys").c_str());
  std::fclose(f);

  // A port found free may be taken again by the time sshd binds it (an
  // outgoing connection of this machine can get it): a few tries.
  for (int attempt = 0; attempt < 5; attempt++) {
    sshPort_ = FreePort();
    if (sshPort_ == 0) return "cannot find a free loopback port";
    // -D keeps sshd in the foreground, so this Process stays its parent and its pid remains valid;
    // -e sends its log to standard error, where Err() finds it for the messages below.
    sshd_ = std::make_unique<Process>(sshd, std::vector<std::string>{"-D", "-e", "-f", config, "-p",
                                                                      std::to_string(sshPort_)});
    if (!sshd_->started()) return sshd_->startError();
    why.clear();
    for (auto deadline = Clock::now() + 10s; !Dial(sshPort_, 1s);) {
      // Wait(20ms) is both the pause between dials and the check for an early exit, such as after
      // a failed bind, so a lost port leads to the next attempt without sitting out the 10
      // seconds.
      if (Clock::now() > deadline || sshd_->Wait(20ms)) {
        why = "sshd did not start: " + sshd_->Err();
        break;
      }
    }
    if (why.empty()) break;
    sshd_.reset();
  }
  if (!why.empty()) return why;

  passwd* pw = getpwuid(getuid());
  if (!pw) return "no user name";
  user_ = std::string(pw->pw_name) + "@127.0.0.1";

  directPort_ = FreePort();
  if (auto err = Forward(direct_, {"-L", std::to_string(directPort_) + ":127.0.0.1:" + std::to_string(targetPort)},
                         probe);
      !err.empty()) {
    return err;
  }
  // The client's -v output names the cipher in a line such as "kex: client->server cipher: NAME
  // MAC: ...". Skipping the 8 characters of "cipher: " and cutting at the next space leaves NAME.
  // Without such a line cipher_ stays empty and Start still succeeds.
  if (auto line = direct_->ErrLine("kex: client->server cipher: ", 1s)) {
    cipher_ = line->substr(line->find("cipher: ") + 8);
    cipher_ = cipher_.substr(0, cipher_.find(' '));
  }
  return "";
}

std::string SshLab::StartRelayed(std::uint16_t targetPort, const std::string& probe) {
  std::uint16_t remote = FreePort();
  // The -R port is opened by sshd, not by this client, so the probe is sent to `remote`
  // explicitly. This forward must be up before the viewer's, whose -L leads to that port.
  if (auto err = Forward(computer_, {"-R", std::to_string(remote) + ":127.0.0.1:" + std::to_string(targetPort)},
                         probe, remote);
      !err.empty()) {
    return err;
  }
  relayedPort_ = FreePort();
  return Forward(viewer_, {"-L", std::to_string(relayedPort_) + ":127.0.0.1:" + std::to_string(remote)}, probe);
}

SshLab::~SshLab() {
  // First the clients, so that sshd's sessions end too.
  viewer_.reset();
  computer_.reset();
  direct_.reset();
  sshd_.reset();
}

std::string SshLab::Forward(std::unique_ptr<Process>& out, std::vector<std::string> forward, const std::string& probe,
                            std::uint16_t through) {
  if (!sshd_) return "sshd is not running";
  // No user configuration, known hosts file or prompt may influence the run. ExitOnForwardFailure
  // makes ssh quit when it cannot set up the forwarding, rather than stay connected without it.
  std::vector<std::string> args{"-v", "-N", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                "ExitOnForwardFailure=yes", "-i", dir_.file("user_key"), "-p",
                                std::to_string(sshPort_)};
  args.insert(args.end(), forward.begin(), forward.end());
  args.push_back(user_);
  if (through == 0) through = static_cast<std::uint16_t>(std::stoi(forward[1].substr(0, forward[1].find(':'))));
  out = std::make_unique<Process>(ssh_, args);
  if (!out->started()) return out->startError();
  for (auto deadline = Clock::now() + 15s;; std::this_thread::sleep_for(50ms)) {
    if (Clock::now() > deadline) return "the forward did not come up: " + out->Err() + sshd_->Err();
    Fd fd = Dial(through, 2s);
    char b = 0;
    // A successful connect proves little, as ssh accepts on its -L port before the far side is
    // reached. Only the target's answer does: for "ex" the first byte back must be 'x'. `probe`
    // must not be empty, since back() reads its last byte.
    if (fd && WriteAll(fd.get(), probe) && ReadFull(fd.get(), &b, 1) && b == probe.back()) break;
  }
  return "";
}

}  // namespace kestrun::integration
