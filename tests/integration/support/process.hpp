// A child process with pipes on its standard streams, for tests and
// benchmarks that run the real programs.
//
// The child runs in a process group of its own. A reader thread collects
// its standard output and standard error as they come, so a chatty child
// never blocks on a full pipe; every wait is bounded. The destructor kills
// the child's group (SIGKILL) if the child has not been reaped, reaps it and
// stops the reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrun::integration {

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` with `args`. `env` entries change the inherited
  // environment: "NAME=value" sets, "NAME" alone removes. Standard input is
  // a pipe that stays open until CloseStdin() (or the destructor).
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The spawn error text when !started().
  const std::string& startError() const { return start_error_; }

  // Snapshots of everything read so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until standard error (or output) holds `text` at or after byte
  // offset `from`; returns the offset of its start, or nothing when the
  // stream ended or `timeout` passed first.
  std::optional<std::size_t> WaitErr(std::string_view text, Clock::duration timeout, std::size_t from = 0);
  std::optional<std::size_t> WaitOut(std::string_view text, Clock::duration timeout, std::size_t from = 0);

  // The complete line of standard error that contains `text` (without its
  // line end), waiting as WaitErr does.
  std::optional<std::string> ErrLine(std::string_view text, Clock::duration timeout, std::size_t from = 0);

  // Writes to the child's standard input; false on failure.
  bool WriteStdin(std::string_view data);
  void CloseStdin();

  void Signal(int sig);
  // Waits for the child to end (its output is collected until then); the
  // exit status, 128 + the signal number when a signal ended it, or nothing
  // on timeout (the child is left running).
  std::optional<int> Wait(Clock::duration timeout);

 private:
  void readLoop(int out_fd, int err_fd);
  void checkReports();
  void keepLogs();
  std::optional<std::size_t> waitText(const std::string& buf, std::string_view text, Clock::duration timeout,
                                      std::size_t from);

  std::string program_;
  std::vector<std::string> argv_, env_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  bool checked_ = false;
  bool reaped_ = false;
  std::string start_error_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = false;  // both pipes reached their end
  bool stop_ = false;
  std::thread reader_;
};

// Sanitizer builds: every child's standard error is searched for reports
// of AddressSanitizer, LeakSanitizer, ThreadSanitizer and UBSan when the
// child is reaped or destroyed; `hook` gets the program and the report.
// The test binary installs a hook that fails the running test.
using ReportHook = std::function<void(const std::string& program, const std::string& report)>;
void SetReportHook(ReportHook hook);
// The first sanitizer report in `text` (from its line to the end), or "".
std::string SanitizerReport(std::string_view text);

// The message of a program's single error line: the logger's date and time
// ("2025/03/07 09:05:03 ") and the line end taken off.
std::string ErrorMessage(const std::string& err);

// The path of setpriv (util-linux), to run a command as another user; ""
// where it is not installed.
std::string Setpriv();

// Counts the lines of `text` that contain `needle`.
std::size_t CountLines(std::string_view text, std::string_view needle);

// The lines of `text` (line ends removed).
std::vector<std::string> Lines(std::string_view text);

// The pairing invite URIs ("kestrun-pair:1?…") an agent printed in `out`,
// in order.
std::vector<std::string> Invites(std::string_view out);

// The resident set size of a process in KiB (VmRSS of /proc/PID/status), or
// nothing when it cannot be read.
std::optional<long> RSSKiB(pid_t pid);

}  // namespace kestrun::integration
