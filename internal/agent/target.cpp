#include "agent/target.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "agent/agent.hpp"
#include "base/hostport.hpp"

namespace kestrun::agent {

namespace {

// One connection attempt to one resolved address, until `deadline`.
bool connectBefore(const addrinfo& ai, ProbeClock::time_point deadline) {
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool up = false;
  int rc = connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      up = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  close(fd);
  return up;
}

}  // namespace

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

bool dialProbe(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp || hp->port.empty()) return false;
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  auto deadline = ProbeClock::now() + probeTimeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string hostText(host), portText(port);
  // An empty host is this computer (the loopback addresses).
  if (getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &list) != 0)
    return false;
  bool up = false;
  for (addrinfo* ai = list; ai != nullptr && !up; ai = ai->ai_next) {
    if (ProbeClock::now() >= deadline) break;
    up = connectBefore(*ai, deadline);
  }
  freeaddrinfo(list);
  return up;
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
