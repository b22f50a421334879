/*
 * Answers control requests by reading the agent and turning what it holds into the control
 * module's records. Both status calls take target and protocol from a single TargetInfo call and
 * meet in report, differing only in where the probe's answer comes from. Listing and revoking
 * devices share controlDevices. An agent without a device store or history gives an empty list,
 * not an error.
 */
#include "agent/control_handler.hpp"

#include <chrono>

#include "agent/setup.hpp"
#include "base/format.hpp"
#include "pairing/window.hpp"

namespace kestrun::agent {

controlHandler::controlHandler(AgentPtr a) : controlHandler(std::move(a), targetAnswers, targetAnswerCached) {}

controlHandler::controlHandler(AgentPtr a, TargetTest answers, TargetPeek cached)
    : a_(std::move(a)), answers_(std::move(answers)), cached_(std::move(cached)) {}

std::vector<control::Device> controlDevices(const std::vector<pairing::Device>& list) {
  std::vector<control::Device> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back({d.Name, d.Fingerprint(), d.Paired, d.Expires});
  return out;
}

control::Status controlHandler::report(const std::string& target, const std::string& proto, bool answers) const {
  control::Status s;
  s.Online = a_->Online();
  s.ID = a_->Identity ? a_->Identity->ID() : "";
  s.Name = a_->Name;
  s.Target = target;
  s.Proto = proto;
  s.Relay = a_->RelayURL;
  // The answer already obtained is wrapped as a test, so setupProblem cannot start a probe of its
  // own and StatusNow stays free of waiting.
  s.Setup = setupProblem(target, [answers](const std::string&) { return answers; });
  return s;
}

control::Status controlHandler::Status() {
  auto [target, proto] = a_->TargetInfo();  // one consistent pair
  return report(target, proto, answers_(target));
}

std::optional<control::Status> controlHandler::StatusNow() {
  if (!cached_) return std::nullopt;
  auto [target, proto] = a_->TargetInfo();  // one consistent pair
  std::optional<bool> answers = cached_(target);
  // Empty means the answer is unknown; a known false is still an answer and is reported.
  if (!answers) return std::nullopt;
  return report(target, proto, *answers);
}

base::Result<control::PairInvite> controlHandler::Pair() { return PairFor(std::chrono::seconds::zero()); }

base::Result<control::PairInvite> controlHandler::PairFor(std::chrono::seconds d) {
  // Zero is what Pair passes for no chosen duration, so it skips the range check.
  if (d != std::chrono::seconds::zero())
    if (base::Error e = pairing::CheckPairFor(d)) return e;
  auto inv = a_->OpenPairing(d);
  if (!inv) return inv.error();
  a_->logf("pairing code shown (valid " + base::DurationText(pairing::WindowTTL) + ")");
  // This is when the code expires, not the pairing: it depends on WindowTTL whatever `d` is.
  base::TimePoint expires = base::InLocal(std::chrono::system_clock::now() + pairing::WindowTTL);
  return control::PairInvite{inv->URI(), expires};
}

base::Result<std::vector<control::Device>> controlHandler::Devices() {
  if (!a_->Devices) return std::vector<control::Device>{};
  auto list = a_->Devices->Devices();
  if (!list) return list.error();
  return controlDevices(*list);
}

base::Result<std::vector<control::Session>> controlHandler::Sessions() { return a_->openSessions().List(); }

base::Error controlHandler::End(const std::string& tag) {
  if (a_->openSessions().End(tag) == 0) return base::NewError("no open session " + base::Quote(tag));
  a_->logf("session " + tag + ": ended from this computer");
  return {};
}

base::Result<std::vector<control::PastSession>> controlHandler::History(std::size_t limit) {
  if (!a_->SessionHistory) return std::vector<control::PastSession>{};
  return a_->SessionHistory->Read(limit, a_->Logf);
}

base::Result<std::vector<control::Device>> controlHandler::Revoke(const std::string& match) {
  if (!a_->Devices) return std::vector<control::Device>{};
  pairing::RemoveResult res = a_->Devices->Remove(match);
  for (const auto& d : res.removed) {
    const std::string fp = d.Fingerprint();
    // The reason must be set before EndSessions runs the cancels, since a session that closes
    // takes its history reason from this mark. A reason set earlier, such as by End, is kept.
    a_->openSessions().MarkDevice(fp, control::endedRevoked);
    const std::size_t ended = a_->EndSessions(fp);
    a_->logf("revoked " + base::Quote(d.Name) + " (" + fp + "), ending " + std::to_string(ended) +
             " open session(s)");
  }
  if (res.err) return res.err;
  return controlDevices(res.removed);
}

}  // namespace kestrun::agent
