// The process logger and the printf-style log function type.
//
// Each line is prefixed with the local date and time ("2025/03/07 09:05:03 "),
// gets a line end when it has none, and is written whole: lines from all
// threads never interleave. Output goes to standard error until SetOutput
// redirects it (service mode logs to a file).
//
// Lines are handed to one writer thread per process, which writes and
// flushes them in the order they were logged, so that a thread that logs
// (an event-loop thread of the relay or the agent among them) never waits on
// a slow standard error or disk. The hand-off holds at most logQueueLimit
// bytes of lines. A line logged from any thread but the process's main
// thread is queued at once, or, when the output has fallen that far behind,
// dropped and counted: the writer then puts one line "N log lines dropped:
// the log output could not keep up" where they were lost.
//
// The process's main thread (where the commands run and print to the
// terminal; it runs no event loop) waits for room, and then until its line
// has been written, so that its log lines and what it prints directly keep
// their order. Each of its waits lasts at most logMainWait; once one has run
// out, it is treated like any other thread until the writer has got lines
// out again.
//
// Nothing logged is lost at exit: std::exit and a return from main first
// write out every queued line (waiting at most logExitWait for the output),
// and so does std::terminate; a line logged while the process ends is
// written before Log returns. Before std::abort, call FlushLog. Lines still
// queued when a signal kills the process or it ends with _exit are lost. In
// a child made by fork the logger writes each line itself, before Log
// returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kestrun::base {

// Lines waiting for the writer, in bytes. Ten thousand lines of a hundred
// bytes: a burst of refused requests fills it only when the output has taken
// none of them, which a healthy disk or terminal never does; and it stays a
// small, fixed amount of memory under a flood.
inline constexpr std::size_t logQueueLimit = std::size_t{1} << 20;
// How long the main thread waits for its line to be written. A healthy
// output takes microseconds; one that takes longer is stuck.
inline constexpr std::chrono::seconds logMainWait{2};
// How long the end of the process, or a redirection, waits for queued lines.
inline constexpr std::chrono::seconds logExitWait{5};

// A log function: takes one finished message. An empty LogFunc means no
// logging.
using LogFunc = std::function<void(std::string_view)>;

// Writes one line through the process logger.
void Log(std::string_view message);

// The process logger as a LogFunc.
LogFunc ProcessLogger();

// Redirects the process logger to `f` (not owned; nullptr restores stderr).
// Lines logged before the call go to the previous output; the call returns
// once they are written (waiting at most logExitWait), after which the
// previous output may be closed.
void SetLogOutput(std::FILE* f);

// Waits until every line logged before the call has been written, at most
// `limit`; true when they were.
bool FlushLog(std::chrono::nanoseconds limit = logExitWait);

// Whether lines start with LogPrefix (the default). Off where the output
// stamps lines itself (the systemd journal).
void SetLogStamp(bool on);

// "2025/03/07 09:05:03 " for the current local time.
std::string LogPrefix();

}  // namespace kestrun::base
