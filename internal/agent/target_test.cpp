#include "agent/target.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/agent.hpp"

namespace kestrun::agent {
namespace {

using namespace std::chrono_literals;

TEST(Target, ProtoOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5900", "vnc"}, {":5900", "vnc"},           {"[::1]:5901", "vnc"},    {"127.0.0.1:5999", "vnc"},
      {"host:59ab", "vnc"},      {"127.0.0.1:3389", "rdp"},  {"127.0.0.1:59000", "rdp"}, {"127.0.0.1:590", "rdp"},
      {"localhost", "rdp"},      {"[::1:5900", "rdp"},       {"::1:5900", "rdp"},       {"[::1]5900:5900", "rdp"},
      {"a]:5900", "rdp"},        {"", "rdp"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(protoOf(addr), want) << addr;
}

// A test over a fixed set of answering addresses that records each question.
struct Answers {
  std::set<std::string> up;
  std::vector<std::string> asked;
  TargetTest test() {
    return [this](const std::string& a) {
      asked.push_back(a);
      return up.count(a) > 0;
    };
  }
};

TEST(Target, FollowingTarget) {
  const std::string rdp = rdpTarget, vnc = vncTarget, other = "127.0.0.1:5901";
  struct Case {
    std::string current;
    std::set<std::string> up;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      // A working server is kept, even when a preferred one answers too.
      {vnc, {rdp, vnc}, vnc, {vnc}},
      {rdp, {rdp, vnc}, rdp, {rdp}},
      // A silent one is left for the first other candidate that answers;
      // the silent one is not asked again.
      {vnc, {rdp}, rdp, {vnc, rdp}},
      {rdp, {vnc}, vnc, {rdp, vnc}},
      {other, {vnc}, vnc, {other, rdp, vnc}},
      // Nothing answers: keep what we have.
      {vnc, {}, vnc, {vnc, rdp}},
      {other, {}, other, {other, rdp, vnc}},
  };
  for (const auto& c : cases) {
    Answers a{c.up, {}};
    EXPECT_EQ(followingTarget(c.current, a.test()), c.want) << c.current;
    EXPECT_EQ(a.asked, c.asked) << c.current;
  }
}

TEST(Target, ProbeTargetAtStart) {
  const std::string rdp = rdpTarget, vnc = vncTarget;
  struct Case {
    std::set<std::string> up;
    std::string want;
    std::vector<std::string> asked;
    std::vector<std::string> logged;
  } cases[] = {
      {{rdp, vnc}, rdp, {rdp}, {}},
      {{vnc}, vnc, {rdp, vnc}, {}},
      {{},
       vnc,
       {rdp, vnc},
       {"Nothing answers on 127.0.0.1:3389 or :5900; turn on Screen Sharing or start an RDP server. Using "
        "127.0.0.1:5900 for now."}},
  };
  for (const auto& c : cases) {
    Answers a{c.up, {}};
    std::vector<std::string> logged;
    EXPECT_EQ(probeTargetWith(a.test(), [&](std::string_view m) { logged.emplace_back(m); }), c.want);
    EXPECT_EQ(a.asked, c.asked);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(Target, CacheKeepsAnswersThirtySecondsFromTheEndOfTheProbe) {
  ProbeClock::time_point t0{};
  ProbeClock::time_point clock = t0;
  std::map<std::string, int> probes;
  std::map<std::string, bool> up{{"127.0.0.1:5900", true}, {"localhost:5900", false}};
  auto test = cachedTargetProbe([&] { return clock; },
                                [&](const std::string& a) {
                                  probes[a]++;
                                  clock += 5s;  // the probe itself takes time
                                  return up[a];
                                });

  EXPECT_TRUE(test("127.0.0.1:5900"));  // probed; answer taken at t0+5s
  EXPECT_EQ(probes["127.0.0.1:5900"], 1);
  up["127.0.0.1:5900"] = false;

  clock = t0 + 5s + 29999ms;
  EXPECT_TRUE(test("127.0.0.1:5900"));  // still the cached answer
  EXPECT_EQ(probes["127.0.0.1:5900"], 1);

  // Another text for the same server is another entry.
  EXPECT_FALSE(test("localhost:5900"));
  EXPECT_EQ(probes["localhost:5900"], 1);

  clock = t0 + 5s + 30s;
  EXPECT_FALSE(test("127.0.0.1:5900"));  // aged out: probed again
  EXPECT_EQ(probes["127.0.0.1:5900"], 2);
}

TEST(Target, CacheMakesSimultaneousAskersShareOneProbe) {
  std::atomic<int> probes{0};
  auto test = cachedTargetProbe([] { return ProbeClock::time_point{}; },
                                [&](const std::string&) {
                                  probes++;
                                  std::this_thread::sleep_for(200ms);
                                  return true;
                                });
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; i++) askers.emplace_back([&] { EXPECT_TRUE(test("127.0.0.1:3389")); });
  for (auto& t : askers) t.join();
  EXPECT_EQ(probes.load(), 1);
}

// Fresh gives a young answer without waiting for a probe in progress (of
// another address here), and nothing for an address with no young answer;
// Answers still waits for that probe.
TEST(Target, FreshAnswersWhileAnotherAddressIsBeingProbed) {
  ProbeClock::time_point clock{};
  std::mutex clockMu;
  auto now = [&] {
    std::lock_guard lock(clockMu);
    return clock;
  };
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TargetCache cache(now, [&](const std::string& a) {
    if (a == "slow:1") {
      entered.set_value();
      released.wait_for(20s);  // bounded: a failing test still ends
    }
    return a == "fast:1";
  });

  EXPECT_EQ(cache.Fresh("fast:1"), std::nullopt);  // never probed
  EXPECT_TRUE(cache.Answers("fast:1"));
  auto slow = std::async(std::launch::async, [&] { return cache.Answers("slow:1"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto fresh = std::async(std::launch::async, [&] { return cache.Fresh("fast:1"); });
  auto fresher = fresh.wait_for(10s);
  auto waiting = std::async(std::launch::async, [&] { return cache.Answers("fast:1"); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "Answers did not wait for the probe";
  release.set_value();
  ASSERT_EQ(fresher, std::future_status::ready) << "Fresh waited for another address's probe";
  EXPECT_EQ(fresh.get(), std::optional<bool>(true));
  EXPECT_FALSE(slow.get());
  EXPECT_TRUE(waiting.get());

  EXPECT_EQ(cache.Fresh("slow:1"), std::optional<bool>(false));
  {
    std::lock_guard lock(clockMu);
    clock += probeCacheTTL - 1ms;
  }
  EXPECT_EQ(cache.Fresh("fast:1"), std::optional<bool>(true));
  {
    std::lock_guard lock(clockMu);
    clock += 1ms;
  }
  EXPECT_EQ(cache.Fresh("fast:1"), std::nullopt);  // aged out: only Answers probes again
}

// A listening loopback socket and its port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(Target, DialProbe) {
  Listener open;
  int closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:" + std::to_string(open.port), true},
      {":" + std::to_string(open.port), true},
      {"127.0.0.1:" + std::to_string(closed), false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"no port at all", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(dialProbe(addr), want) << addr;
}

TEST(Target, FollowerSwitchesAndStopsOnCancel) {
  std::vector<std::string> logged;
  std::mutex mu;
  Agent a(Agent::Config{.Target = vncTarget,
                        .Proto = "vnc",
                        .Logf = [&](std::string_view m) {
                          std::lock_guard lock(mu);
                          logged.emplace_back(m);
                        }});

  std::atomic<int> questions{0};
  auto answers = [&](const std::string& t) {
    questions++;
    return t == rdpTarget;  // RDP has come up, VNC has gone
  };
  auto ctx = base::Context::Background().child();
  std::thread follower([&] { followTargetWith(ctx, a, answers, 20s); });
  for (int i = 0; i < 500 && a.TargetInfo().first != rdpTarget; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.TargetInfo(), std::make_pair(std::string(rdpTarget), std::string("rdp")));

  // Cancelling during the wait returns at once, without another check.
  auto start = std::chrono::steady_clock::now();
  ctx.cancel();
  follower.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(questions.load(), 2);  // the first check: 5900, then 3389
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"now forwarding to 127.0.0.1:3389"});
}

}  // namespace
}  // namespace kestrun::agent
