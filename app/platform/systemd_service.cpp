#include "platform/systemd_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

extern char** environ;

namespace kestrun::app {

namespace {

using Clock = std::chrono::steady_clock;

// systemctl answers at once for the status; a hung one is given up on.
constexpr std::chrono::milliseconds statusTimeout = std::chrono::seconds(10);
// Turning the unit on or off may ask for an administrator's password first.
constexpr std::chrono::milliseconds changeTimeout = std::chrono::minutes(5);
// How often a running tool's stop flag and time are looked at.
constexpr int checkMs = 100;
// Each of a tool's outputs is kept up to this size; the rest is read and dropped.
constexpr std::size_t outputLimit = std::size_t(1) << 20;

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string lastLine(std::string_view text) {
  text = trimmed(text);
  const auto nl = text.rfind('\n');
  return std::string(trimmed(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

// A pipe whose ends close with it.
struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Waits up to `d` for `pid` to end; true with its status once it has.
bool reap(pid_t pid, int& status, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
    ::poll(nullptr, 0, 10);  // its outputs are closed: it is ending
  }
}

}  // namespace

// posix_spawnp, not QProcess: the child runs nothing of the parent's own
// code before it execs, so a tool may start from any worker while the other
// threads run (the thread sanitizer cannot follow QProcess's child, which
// shares the parent's memory until it execs).
base::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>* stop,
                                  std::string* failedOutput) {
  const auto until = Clock::now() + timeout;
  auto over = [&] { return (stop != nullptr && *stop) || Clock::now() >= until; };
  Pipe out, err;
  if (!out.Open() || !err.Open()) return base::NewError(program + ": pipe: " + errnoText(errno));

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out.w, 1);
  posix_spawn_file_actions_adddup2(&files, err.w, 2);
  // The tool starts with no signal blocked and SIGPIPE as the system has it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::NewError(program + ": execvp: " + errnoText(rc));
  ::close(out.w);
  out.w = -1;
  ::close(err.w);
  err.w = -1;

  int status = 0;
  auto giveUp = [&] {
    ::kill(pid, SIGKILL);
    reap(pid, status, std::chrono::seconds(1));
    return base::NewError(program + " did not finish");
  };
  // Reads both outputs to their ends; bounded by `until`.
  std::string text[2];
  pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (over()) return giveUp();
    if (::poll(fds, 2, checkMs) < 0 && errno != EINTR) return base::NewError(program + ": poll: " + errnoText(errno));
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text[i].append(buf, std::min(static_cast<std::size_t>(n), outputLimit - std::min(outputLimit, text[i].size())));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
      }
    }
  }
  // Then its end, as soon as it comes.
  for (;;) {
    if (reap(pid, status, std::chrono::milliseconds(checkMs))) break;
    if (over()) return giveUp();
  }
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (!exited || code != 0) {
    std::string why = lastLine(text[1]);
    if (why.empty()) why = program + " failed with status " + std::to_string(code);
    if (failedOutput != nullptr) *failedOutput = std::move(text[0]);
    return base::NewError(why);
  }
  return std::move(text[0]);
}

ServiceStatus SystemdService::Status() {
  auto out = runTool("systemctl", {"show", unit_, "--property=LoadState,UnitFileState"}, statusTimeout, &stop_);
  if (!out) return ServiceStatus::notFound;  // no systemd here
  std::string load, file;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("LoadState=")) load = trimmed(line.substr(10));
    if (line.starts_with("UnitFileState=")) file = trimmed(line.substr(14));
  }
  if (load == "not-found" || load.empty()) return ServiceStatus::notFound;
  if (load == "masked") return ServiceStatus::requiresApproval;
  if (file == "enabled" || file == "enabled-runtime") return ServiceStatus::enabled;
  return ServiceStatus::notRegistered;
}

base::Error SystemdService::Register() {
  auto r = runTool("systemctl", {"enable", "--now", "--no-block", unit_}, changeTimeout, &stop_);
  return r ? base::Error() : r.error();
}

base::Error SystemdService::Unregister() {
  auto r = runTool("systemctl", {"disable", "--now", "--no-block", unit_}, changeTimeout, &stop_);
  return r ? base::Error() : r.error();
}

}  // namespace kestrun::app
