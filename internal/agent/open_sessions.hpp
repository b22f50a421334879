// The remote sessions that are open now, as the control channel reports
// them: who, since when, how many bytes so far, and how each one ended.
//
// A session enters once it is established and leaves once, by Close (its
// own end) or CloseAll (the agent stopping), whichever comes first; the one
// that takes it out gets its history record. Close hands the record to the
// history in the same step, under the lock: a session is always either
// open or counted among the history's lines (History::Drain waits for
// those), never neither. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "control/records.hpp"
#include "transport/pipe.hpp"

namespace kestrun::agent {

class OpenSessions {
 public:
  struct Entry {
    std::string tag;
    std::string name;
    std::string fingerprint;
    base::TimePoint since;
    std::shared_ptr<transport::PipeCounters> counters;
    // Ends the session: the same cancel that a revocation runs.
    std::function<void()> cancel;
  };

  // The records of sessions that Close takes out go to `history` (none:
  // nowhere); its failures are logged through `logf`.
  explicit OpenSessions(std::shared_ptr<History> history = nullptr, base::LogFunc logf = {})
      : history_(std::move(history)), logf_(std::move(logf)) {}

  // Adds an established session; the number to close it by.
  std::uint64_t Open(Entry e);

  // Takes the session out and queues its history line (History::AppendLater,
  // which does no file work), ended at `until`: the reason set by End or
  // MarkDevice if any, else `reason`. False when it was taken out already.
  bool Close(std::uint64_t id, std::string_view reason, base::TimePoint until);
  // Takes every session out, each ended for `reason` unless marked.
  std::vector<control::PastSession> CloseAll(std::string_view reason, base::TimePoint until);

  // The sessions open now, in the order they opened.
  std::vector<control::Session> List() const;
  // Ends the sessions whose tag is `tag`, their reason "ended"; how many.
  std::size_t End(const std::string& tag);
  // Sets the reason of the open sessions of a device (a revocation), which
  // ends them by itself.
  void MarkDevice(const std::string& fingerprint, std::string_view reason);

 private:
  struct Open_ {
    Entry e;
    std::string reason;  // empty until someone ends it
  };
  static control::PastSession record(const Open_& o, std::string_view reason, base::TimePoint until);

  const std::shared_ptr<History> history_;
  const base::LogFunc logf_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Open_> open_;
  std::uint64_t next_ = 0;
};

// The reason of a session that ended by itself: "agent stopped" when the
// agent's own context ended it, else "failed" for an error and "closed".
std::string_view endReason(bool agentStopping, bool failed);

}  // namespace kestrun::agent
