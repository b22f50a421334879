// The local remote-desktop server that sessions are forwarded to: the
// start-up choice, following it while the agent runs, and the shared cached
// test of whether an address answers.
//
// Every call here may block for up to about a second per probe in progress
// (the probing lock is held across the probe): call them from plain threads,
// never from a runtime I/O thread. The one exception is the cache's Fresh
// (and targetAnswerCached), which never waits for a probe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"

namespace kestrun::agent {

class Agent;

// The candidates, in order of preference.
inline constexpr char rdpTarget[] = "127.0.0.1:3389";
inline constexpr char vncTarget[] = "127.0.0.1:5900";
inline constexpr const char* targetCandidates[] = {rdpTarget, vncTarget};

// How long an answer is trusted: bounds the connection attempts against the
// local servers however often the status is asked for.
inline constexpr std::chrono::seconds probeCacheTTL{30};
// How long a probe waits for a connection.
inline constexpr std::chrono::seconds probeTimeout{1};
// The follower's pause after each check.
inline constexpr std::chrono::seconds followInterval{30};

using ProbeClock = std::chrono::steady_clock;
// Address text in, "it answers" out.
using TargetTest = std::function<bool(const std::string&)>;

// A cached answer without waiting: nothing when there is none younger than
// probeCacheTTL.
using TargetPeek = std::function<std::optional<bool>(const std::string&)>;

// Each address's last answer (the exact text is the key), trusted for
// probeCacheTTL counting from the end of the probe that gave it.
class TargetCache {
 public:
  TargetCache(std::function<ProbeClock::time_point()> now, TargetTest probe);

  // The fresh answer, else a new probe whose answer is kept. Calls that
  // may probe are serialised, the probe included, so simultaneous askers
  // share one probe instead of each making their own; such a call may wait
  // up to about a second per probe in progress, whatever address it asks.
  bool Answers(const std::string& addr);
  // The fresh answer if there is one, else nothing. Never probes and never
  // waits for a probe in progress (the answers have a lock of their own,
  // held only to look one up or store one), so it may be asked on an I/O
  // thread.
  std::optional<bool> Fresh(const std::string& addr);

 private:
  struct answer {
    ProbeClock::time_point at;  // when the probe of the address finished
    bool up = false;
  };

  std::function<ProbeClock::time_point()> now_;
  TargetTest probe_;
  std::mutex probing_;  // held across a whole Answers call, the probe included
  std::mutex mu_;       // guards answers_; never held across a probe
  std::map<std::string, answer> answers_;
};

// Answers of a new TargetCache over `now` and `probe`: `probe` is asked at
// most once per probeCacheTTL per address.
TargetTest cachedTargetProbe(std::function<ProbeClock::time_point()> now, TargetTest probe);

// Opens a TCP connection to `addr` within probeTimeout and closes it at once;
// any failure (refused, unreachable, timed out, malformed) answers false.
bool dialProbe(const std::string& addr);

// The process-wide cached test over the wall clock and dialProbe.
bool targetAnswers(const std::string& target);
// Fresh on the process-wide cache behind targetAnswers: never blocks.
std::optional<bool> targetAnswerCached(const std::string& target);

struct FoundTarget {
  std::string target;
  bool found = false;
};
// The first candidate that answers `answers` (targetAnswers by default).
FoundTarget findTarget();
FoundTarget findTargetWith(const TargetTest& answers);

// findTarget's choice, else vncTarget after logging why.
std::string probeTarget(const base::LogFunc& logf);
std::string probeTargetWith(const TargetTest& answers, const base::LogFunc& logf);

// "vnc" for a port of four characters starting "59", else "rdp".
std::string protoOf(std::string_view target);

// `current` while it answers, else the first other candidate that answers,
// else `current`.
std::string followingTarget(const std::string& current, const TargetTest& answers);

// Checks the agent's target now and then every `interval` after each check,
// switching it (and its protocol) with followingTarget; returns as soon as
// ctx is cancelled.
void followTarget(const base::Context& ctx, Agent& a);
void followTargetWith(const base::Context& ctx, Agent& a, const TargetTest& answers,
                      std::chrono::milliseconds interval);

}  // namespace kestrun::agent
