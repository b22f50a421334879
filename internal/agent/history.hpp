// The history of remote sessions: sessions.jsonl in the configuration
// directory, one compact JSON object (control::PastSession) and a line
// feed per session that ended, oldest first.
//
// The file is private (0600 when made) and bounded: before a line is added
// to a file larger than historyRotateSize, the file becomes
// sessions.jsonl.old, replacing the older one. Each line is written with
// one write(2), so it is in the file when Append returns; a line that a
// crash cut short is skipped when read, with one log line, and the next
// line starts on a line of its own. A line that cannot be written whole
// (a full disk) is taken back, so the file stays as it was (or, just
// moved to .old, is not made again). Safe from any thread; every call does
// file work and belongs on a thread that may block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "control/records.hpp"

namespace kestrun::agent {

inline constexpr char historyFileName[] = "sessions.jsonl";
inline constexpr char historyOldSuffix[] = ".old";
// 1 MiB: several thousand sessions.
inline constexpr std::uintmax_t historyRotateSize = 1 << 20;
// The most lines read back at once.
inline constexpr std::size_t historyMost = 100;

class History : public std::enable_shared_from_this<History> {
 public:
  explicit History(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Appends one line for `s`.
  base::Error Append(const control::PastSession& s);
  // Append on the file-work pool, for I/O threads; a failure is logged
  // through `logf` as "session history: …". With appendBacklog lines
  // waiting already, the line is dropped with that log line instead.
  // Call on a History held by a shared_ptr.
  void AppendLater(control::PastSession s, base::LogFunc logf);
  // Waits, at most `limit`, until every AppendLater so far has written its
  // line; false when some are still waiting.
  bool Drain(std::chrono::milliseconds limit);

  // The latest sessions, newest first, at most `limit` (0 or more than
  // historyMost: historyMost), from the file and, when it holds fewer, the
  // older one. No file: none. A line that cannot be read is skipped, and
  // logged through `logf` as "sessions.jsonl: line N cannot be read, skipped".
  base::Result<std::vector<control::PastSession>> Read(std::size_t limit, const base::LogFunc& logf) const;

  static constexpr std::size_t appendBacklog = 256;

 private:
  std::string path_;
  std::mutex mu_;  // one writer at a time
  std::mutex pending_mu_;
  std::condition_variable drained_;
  std::size_t pending_ = 0;  // guarded by pending_mu_
};

}  // namespace kestrun::agent
