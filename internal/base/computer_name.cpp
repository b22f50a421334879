#include "base/computer_name.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/format.hpp"

extern char** environ;

namespace kestrun::base {

namespace {

constexpr char scutilPath[] = "/usr/sbin/scutil";
// A name is a line or two; more than this is not a name.
constexpr std::size_t maxToolOutput = 64 * 1024;

// Runs `tool` with `args` (stdin and stderr on /dev/null) and returns its
// standard output, or nothing when it cannot be started or exits non-zero.
std::optional<std::string> toolOutput(const std::string& tool, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvText;
  argvText.push_back(tool);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < maxToolOutput) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string shortHostname(std::string_view raw) {
  std::string_view name = raw.substr(0, raw.find('.'));
  if (name.empty()) return "computer";
  return std::string(name);
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return shortHostname("");
  return shortHostname(buf);
}

std::string computerNameUsing(const std::string& tool, const std::vector<std::string>& args) {
  auto out = toolOutput(tool, args);
  if (out) {
    std::string_view name = base::TrimSpace(*out);
    if (!name.empty()) return std::string(name);
  }
  return hostname();
}

std::string computerName() { return computerNameUsing(scutilPath, {"--get", "ComputerName"}); }

}  // namespace kestrun::base
