#include "agent/open_sessions.hpp"

#include "agent/agent.hpp"

namespace kestrun::agent {

std::uint64_t OpenSessions::Open(Entry e) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_;
  open_.emplace(id, Open_{std::move(e), {}});
  return id;
}

control::PastSession OpenSessions::record(const Open_& o, std::string_view reason, base::TimePoint until) {
  control::PastSession p;
  p.ID = o.e.tag;
  p.Name = o.e.name;
  p.Fingerprint = o.e.fingerprint;
  p.Since = o.e.since;
  p.Until = until;
  // Up is the phone's direction: what the pipe delivered to the local
  // server, its "down".
  if (o.e.counters) {
    p.Up = o.e.counters->down.load(std::memory_order_relaxed);
    p.Down = o.e.counters->up.load(std::memory_order_relaxed);
  }
  p.Ended = o.reason.empty() ? std::string(reason) : o.reason;
  return p;
}

bool OpenSessions::Close(std::uint64_t id, std::string_view reason, base::TimePoint until) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  control::PastSession p = record(it->second, reason, until);
  open_.erase(it);
  // Still under the lock: a CloseAll that finds the session gone finds its
  // line counted by the history.
  if (history_) history_->AppendLater(std::move(p), logf_);
  return true;
}

std::vector<control::PastSession> OpenSessions::CloseAll(std::string_view reason, base::TimePoint until) {
  std::lock_guard lock(mu_);
  std::vector<control::PastSession> out;
  out.reserve(open_.size());
  for (const auto& [id, o] : open_) out.push_back(record(o, reason, until));
  open_.clear();
  return out;
}

std::vector<control::Session> OpenSessions::List() const {
  std::lock_guard lock(mu_);
  std::vector<control::Session> out;
  out.reserve(open_.size());
  for (const auto& [id, o] : open_) {
    control::PastSession p = record(o, "", {});
    out.push_back({p.ID, p.Name, p.Fingerprint, p.Since, p.Up, p.Down});
  }
  return out;
}

std::size_t OpenSessions::End(const std::string& tag) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, o] : open_) {
      if (o.e.tag != tag) continue;
      if (o.reason.empty()) o.reason = control::endedByOwner;
      cancels.push_back(o.e.cancel);
    }
  }
  // Outside the lock: a cancel may close the session at once.
  for (auto& c : cancels)
    if (c) c();
  return cancels.size();
}

void OpenSessions::MarkDevice(const std::string& fingerprint, std::string_view reason) {
  std::lock_guard lock(mu_);
  for (auto& [id, o] : open_)
    if (o.e.fingerprint == fingerprint && o.reason.empty()) o.reason = reason;
}

void Agent::RecordStop() {
  // The sessions that Run stopped end by themselves, each queueing its own
  // line, among them any whose set-up ended as Run returned and which is
  // yet to be listed: none may open after the lines below are written.
  constexpr std::chrono::seconds endLimit{2};
  const bool ended = !SessionHistory || live_->WaitIdle(endLimit);
  const std::vector<control::PastSession> left = open_->CloseAll(control::endedStopped, base::NowLocal());
  if (!SessionHistory) return;
  // Lines of sessions that ended just before are written first.
  constexpr std::chrono::seconds drainLimit{2};
  if (!SessionHistory->Drain(drainLimit) || !ended) logf("session history: lines still being written at the stop");
  for (const auto& s : left)
    if (base::Error e = SessionHistory->Append(s)) logf("session history: " + e.Message());
}

std::string_view endReason(bool agentStopping, bool failed) {
  if (agentStopping) return control::endedStopped;
  return failed ? control::endedFailed : control::endedClosed;
}

}  // namespace kestrun::agent
