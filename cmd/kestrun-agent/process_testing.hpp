// Test helper: runs a program with pipes on its standard streams, with every
// wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace kestrun::agentcmd::testing {

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` with `args`; `env` entries ("NAME=value", or "NAME" alone
  // to remove it) change the inherited environment. Standard input is
  // /dev/null.
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; e++) envText.emplace_back(*e);
    for (const auto& change : env) {
      std::string name = change.substr(0, change.find('='));
      std::erase_if(envText, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
      if (change.find('=') != std::string::npos) envText.push_back(change);
    }
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Collects output until standard error contains `text`, both streams end
  // or the deadline passes; true when the text was seen.
  bool waitForErr(const std::string& text, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (errText_.find(text) == std::string::npos) {
      if (!pump(deadline)) return errText_.find(text) != std::string::npos;
    }
    return true;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Collects all output and waits for the exit; the exit status, 128 + the
  // signal number when killed by one, or -1 on timeout (the child is then
  // killed).
  int wait(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (pump(deadline)) {
    }
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      usleep(10 * 1000);
    }
  }

 private:
  // Reads what is available before the deadline; false when both streams
  // have ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int n = poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    readInto(p[0], out_, outText_);
    readInto(p[1], err_, errText_);
    return true;
  }
  static void readInto(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string outText_, errText_;
};

}  // namespace kestrun::agentcmd::testing
