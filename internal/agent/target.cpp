#include "agent/target.hpp"

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "agent/agent.hpp"
#include "agent/target_dial.hpp"
#include "base/hostport.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TargetCache::TargetCache(std::function<ProbeClock::time_point()> now, TargetTest probe)
    : now_(std::move(now)), probe_(std::move(probe)) {}

std::optional<bool> TargetCache::Fresh(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(addr);
  if (it != answers_.end() && now_() - it->second.at < probeCacheTTL) return it->second.up;
  return std::nullopt;
}

bool TargetCache::Answers(const std::string& addr) {
  // Held across the probe: simultaneous askers wait for one probe instead
  // of each making their own. Readers of Fresh do not wait for it.
  std::lock_guard probing(probing_);
  if (auto up = Fresh(addr)) return *up;
  bool up = probe_(addr);
  std::lock_guard lock(mu_);
  answers_[addr] = answer{now_(), up};
  return up;
}

TargetTest cachedTargetProbe(std::function<ProbeClock::time_point()> now, TargetTest probe) {
  auto c = std::make_shared<TargetCache>(std::move(now), std::move(probe));
  return [c](const std::string& addr) { return c->Answers(addr); };
}

namespace {

// A probe's connection is over by probeTimeout; this is the bound on waiting
// for the runtime to report it.
constexpr auto probeReportWait = std::chrono::seconds(5);

asio::awaitable<bool> probeOn(transport::Strand ex, std::string addr) {
  // The lookup as a plain getaddrinfo: an empty host is this computer (the
  // loopback addresses).
  auto sock = co_await dialTarget(ex, std::move(addr), probeTimeout, tcp::resolver::flags());
  co_return sock.ok();  // and the connection closes at once
}

}  // namespace

bool dialProbe(const std::string& addr) {
  auto ex = asio::make_strand(transport::IoContext());
  std::future<bool> up = transport::startFuture(ex, probeOn(ex, addr), [](const base::Error&) { return false; }, "probe");
  if (up.wait_for(probeTimeout + probeReportWait) != std::future_status::ready) return false;
  return up.get();
}

namespace {

TargetCache& processCache() {
  // Made once and never destroyed: threads that outlive main may still ask.
  static TargetCache* const cache = new TargetCache([] { return ProbeClock::now(); }, dialProbe);
  return *cache;
}

}  // namespace

bool targetAnswers(const std::string& target) { return processCache().Answers(target); }

std::optional<bool> targetAnswerCached(const std::string& target) { return processCache().Fresh(target); }

FoundTarget findTargetWith(const TargetTest& answers) {
  for (const char* c : targetCandidates)
    if (answers(c)) return {c, true};
  return {};
}

FoundTarget findTarget() { return findTargetWith(targetAnswers); }

std::string probeTargetWith(const TargetTest& answers, const base::LogFunc& logf) {
  auto f = findTargetWith(answers);
  if (f.found) return f.target;
  if (logf) {
    logf(std::string("Nothing answers on 127.0.0.1:3389 or :5900; turn on Screen Sharing or start an RDP server.") +
         " Using " + vncTarget + " for now.");
  }
  return vncTarget;
}

std::string probeTarget(const base::LogFunc& logf) { return probeTargetWith(targetAnswers, logf); }

std::string protoOf(std::string_view target) {
  auto hp = base::SplitHostPort(target);
  if (!hp) return "rdp";
  if (hp->port.size() == 4 && hp->port.compare(0, 2, "59") == 0) return "vnc";
  return "rdp";
}

std::string followingTarget(const std::string& current, const TargetTest& answers) {
  if (answers(current)) return current;
  for (const char* c : targetCandidates) {
    if (current == c) continue;  // just found silent
    if (answers(c)) return c;
  }
  return current;
}

void followTargetWith(const base::Context& ctx, Agent& a, const TargetTest& answers,
                      std::chrono::milliseconds interval) {
  while (!ctx.cancelled()) {
    std::string current = a.TargetInfo().first;
    std::string next = followingTarget(current, answers);
    if (next != current) {
      a.SetTarget(next, protoOf(next));
      a.logf("now forwarding to " + next);
    }
    if (ctx.wait_for(interval)) return;
  }
}

void followTarget(const base::Context& ctx, Agent& a) { followTargetWith(ctx, a, targetAnswers, followInterval); }

}  // namespace kestrun::agent
