/*
 * Spawns a child on three pipes and collects its output in a reader thread, for callers to search
 * or wait on. The reader appends to out_ and err_ under mu_ and signals cv_; ended_ tells waiters
 * that nothing more will come. Wait and the destructor both reap the child, let the reader catch
 * up for a bounded time and then look for sanitizer reports. The pid, the stdin descriptor and the
 * reaped flag have no lock, so one thread should drive a Process. The functions after the class's
 * methods parse program output and /proc text.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/format.hpp"

extern char** environ;

namespace kestrun::integration {

namespace {

// How often the reader thread looks at its stop flag.
constexpr int pollMillis = 50;

// The hook lives in a function-local static: a hook installed while other
// translation units are still being initialised (a test environment set up
// from a global) must not be wiped out by this unit's own initialisation.
struct HookSlot {
  // Held while the hook runs too, so a hook must not call SetReportHook.
  std::mutex mu;
  ReportHook hook;
};
HookSlot& Hook() {
  static HookSlot* slot = new HookSlot;  // never destroyed: children may be reaped during exit
  return *slot;
}

// Under ctest (KESTRUN_BUILD_DIR set) the output of every program of ours
// that a test runs is kept in BUILD/test-logs, with its arguments and
// environment changes, for the scan of the logs that ends the suite
// (tests/integration/log_scan.py). At most this much of each stream is kept.
constexpr std::size_t keptLogLimit = 16u << 20;

std::string LogDir() {
  const char* build = std::getenv("KESTRUN_BUILD_DIR");
  return build == nullptr || *build == '\0' ? "" : std::string(build) + "/test-logs";
}

void KeepLog(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The directory is not created here; without it the open fails and the write does nothing.
  f.write(text.data(), std::streamsize(std::min(text.size(), keptLogLimit)));
}

void IgnoreSigpipe() {
  static std::once_flag once;
  // Writing to a child that has gone would otherwise kill the test process; with the signal
  // ignored, write fails and WriteStdin returns false.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

void SetReportHook(ReportHook h) {
  auto& slot = Hook();
  std::lock_guard lock(slot.mu);
  slot.hook = std::move(h);
}

std::string ErrorMessage(const std::string& err) {
  // The date and time take 20 characters and the line end one, hence 21. For "2025/03/07 09:05:03
  // bad flag\n", 29 long, substr(20, 8) gives "bad flag". Other text comes back whole behind a
  // note, so a failed comparison shows it.
  if (err.size() < 21 || err.back() != '\n' || err.find('\n') != err.size() - 1) return "(not one log line) " + err;
  return err.substr(20, err.size() - 21);
}

std::string Setpriv() {
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

std::string SanitizerReport(std::string_view text) {
  std::size_t at = std::string_view::npos;
  for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                  "ThreadSanitizer: ", ": runtime error: "}) {
    // npos is the largest value, so min keeps the earliest marker found, whatever the list's
    // order.
    at = std::min(at, text.find(marker));
  }
  if (at == std::string_view::npos) return "";
  std::size_t begin = text.rfind('\n', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(text.substr(begin));
}

void Process::checkReports() {
  // Wait and the destructor both come here; checked_ keeps a report from reaching the hook twice.
  // Call it without mu_ held, since Err() takes it.
  if (checked_ || pid_ <= 0) return;
  checked_ = true;
  std::string report = SanitizerReport(Err());
  if (report.empty()) return;
  auto& slot = Hook();
  std::lock_guard lock(slot.mu);
  if (slot.hook) slot.hook(program_, report);
}

Process::Process(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
    : program_(path.substr(path.rfind('/') + 1)), argv_(args), env_(env) {
  IgnoreSigpipe();
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, which would otherwise hold a pipe open
  // and delay its end. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // A group of its own, default signal handling and an empty signal mask,
  // whatever the parent has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid; the destructor's kill(-pid_) relies on
  // it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // Ignored signals stay ignored across exec, so without this the child would inherit the SIGPIPE
  // setting made by IgnoreSigpipe.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; e++) envText.emplace_back(*e);
  for (const auto& change : env) {
    std::string name = change.substr(0, change.find('='));
    // The old entry goes in both cases, set or remove. Comparing with the "=" included keeps a
    // change to "A" from removing "AB=1".
    std::erase_if(envText, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) envText.push_back(change);
  }
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers refer into argvText and envText, so both lists must be complete before this;
  // growth would move the strings.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns its error code instead of setting errno, and does not search PATH.
  int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: while it held out[1] or err[1], the reader would not
  // see the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    start_error_ = path + ": " + std::strerror(rc);
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  in_fd_ = in[1];
  // The reader owns the two read ends from here on and closes them itself.
  reader_ = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    // The group leader is still ours (not reaped), so is its group.
    ::kill(-pid_, SIGKILL);
    // Reaps the child so that no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  CloseStdin();
  {
    std::unique_lock lock(mu_);
    // What the child wrote last (a report just before it died).
    cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return ended_; });
    // A process that left the group may still hold the pipes open; the flag ends the reader even
    // then.
    stop_ = true;
  }
  // Joined before the buffers it writes to are destroyed, and before the report check and the
  // logs, which then see all that was read.
  if (reader_.joinable()) reader_.join();
  checkReports();
  keepLogs();
}

void Process::keepLogs() {
  const std::string dir = LogDir();
  if (pid_ <= 0 || dir.empty() || !program_.starts_with("kestrun")) return;
  static std::atomic<unsigned> seq{0};
  // The test process's pid and a counter keep names apart between parallel test processes and
  // within one, as in "kestrun-relay.4242.0.err".
  const std::string base = dir + "/" + program_ + "." + std::to_string(::getpid()) + "." + std::to_string(seq++);
  std::string args;
  for (const std::string& a : argv_) args += "arg " + a + "\n";
  for (const std::string& e : env_) args += "env " + e + "\n";
  KeepLog(base + ".args", args);
  std::lock_guard lock(mu_);
  KeepLog(base + ".out", out_);
  KeepLog(base + ".err", err_);
}

void Process::readLoop(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string* bufs[2] = {&out_, &err_};
  char chunk[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // poll skips negative descriptors, so a stream that has ended needs no special case. The time
    // limit brings the loop back to stop_ on a silent child.
    int n = poll(p, 2, pollMillis);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, a hang-up included, which then returns the remaining bytes or
      // 0.
      if (fds[i] < 0 || p[i].revents == 0) continue;
      ssize_t got = read(fds[i], chunk, sizeof chunk);
      if (got > 0) {
        std::lock_guard lock(mu_);
        bufs[i]->append(chunk, static_cast<std::size_t>(got));
        cv_.notify_all();
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  std::lock_guard lock(mu_);
  // Set on every way out of the loop, a stop or a poll error included, so waiters do not sleep on
  // for a reader that has gone.
  ended_ = true;
  cv_.notify_all();
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<std::size_t> Process::waitText(const std::string& buf, std::string_view text, Clock::duration timeout,
                                             std::size_t from) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // `buf` is out_ or err_ and may be read only under mu_. `from` may lie beyond what has
    // arrived, so it is checked before find.
    if (from <= buf.size()) {
      std::size_t at = buf.find(text, from);
      if (at != std::string::npos) return at;
    }
    // Checked after the search, so text in the very last output is still found.
    if (ended_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Output may have arrived as the time ran out, so one last look is taken.
      std::size_t at = from <= buf.size() ? buf.find(text, from) : std::string::npos;
      if (at != std::string::npos) return at;
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> Process::WaitErr(std::string_view text, Clock::duration timeout, std::size_t from) {
  return waitText(err_, text, timeout, from);
}

std::optional<std::size_t> Process::WaitOut(std::string_view text, Clock::duration timeout, std::size_t from) {
  return waitText(out_, text, timeout, from);
}

std::optional<std::string> Process::ErrLine(std::string_view text, Clock::duration timeout, std::size_t from) {
  auto at = WaitErr(text, timeout, from);
  if (!at) return std::nullopt;
  // The line must be complete: wait for its end too.
  auto end = WaitErr("\n", timeout, *at);
  std::lock_guard lock(mu_);
  // Text is only ever appended to err_, so offsets found under an earlier lock still hold.
  std::size_t begin = err_.rfind('\n', *at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // If the stream ended or time ran out before the newline came, the part read so far is returned.
  // Each of the two waits has the full timeout.
  std::size_t stop = end ? *end : err_.size();
  return err_.substr(begin, stop - begin);
}

bool Process::WriteStdin(std::string_view data) {
  while (!data.empty() && in_fd_ >= 0) {
    // The pipe can take fewer bytes than offered, so the rest is sent in further rounds. This
    // blocks while the pipe is full and the child does not read.
    ssize_t n = write(in_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

void Process::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  // The reset makes a second call harmless, as when the destructor follows an explicit close.
  in_fd_ = -1;
}

void Process::Signal(int sig) {
  // Only the child itself gets the signal, not its group. A reaped pid may already belong to
  // another process, hence the check.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(Clock::duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Looks without blocking every 5 ms, and at least once even with a zero timeout.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // From here on Signal and the destructor leave the pid alone.
      reaped_ = true;
      // The output the child wrote before it ended.
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, Clock::now() + std::chrono::seconds(2), [&] { return ended_; });
      // checkReports locks mu_ again through Err(), which would deadlock if it were still held.
      lock.unlock();
      checkReports();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(5 * 1000);
  }
}

std::size_t CountLines(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (const auto& line : Lines(text)) {
    if (line.find(needle) != std::string::npos) count++;
  }
  return count;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest. A final line end adds no
    // empty line, while blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> Invites(std::string_view out) {
  std::vector<std::string> uris;
  for (const auto& line : Lines(out)) {
    auto t = base::TrimSpace(line);
    // The prefix must start the trimmed line, so an invite quoted in the middle of a sentence is
    // not taken.
    if (t.rfind("kestrun-pair:1?", 0) == 0) uris.emplace_back(t);
  }
  return uris;
}

std::optional<long> RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      try {
        // stol skips the blanks before the number and stops at the unit: "VmRSS:   5120 kB" gives
        // 5120.
        return std::stol(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::integration
