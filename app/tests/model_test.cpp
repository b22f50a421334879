// The Model over scripted agents: what each reply and each failure does to
// its fields, pairing's expiry, revoking, polling, and turning the daemon
// and the login item on and off.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "model/expiry.hpp"
#include "model/model.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;

using testing::FakeService;
using testing::ScriptedAgent;
using testing::ShortDir;
using testing::TestQueues;
using Clock = std::chrono::system_clock;

// A complete status object without the key around it; the tests wrap it as {"status":...} to make
// a whole reply line.
constexpr char online[] = R"({"online":true,"id":"x","name":"Desk","target":"127.0.0.1:5900","proto":"vnc","relay":"r"})";

// An agent that answers each op with the text the test sets for it.
struct World {
  // Declared before the agent and so destroyed after it, because the agent's socket lives in this
  // directory.
  ShortDir dir;
  // Guards replies and delays, which a test may change while the agent's handler reads them.
  std::mutex mu;
  std::map<std::string, std::string> replies;  // op -> reply line
  std::map<std::string, std::chrono::milliseconds> delays;  // op -> wait before replying
  // Must stay below the mutex and the maps: members are destroyed in reverse order, so the agent
  // goes before what its handler uses.
  std::unique_ptr<ScriptedAgent> agent;
  std::shared_ptr<TestQueues> queues = std::make_shared<TestQueues>();
  std::shared_ptr<FakeService> daemon = std::make_shared<FakeService>();
  std::shared_ptr<FakeService> login = std::make_shared<FakeService>();
  std::shared_ptr<Model> model;
  int changes = 0;
  std::vector<std::string> told;  // "title|text" of each notification

  // Counts for requests handled from now on. A reply meant for the refresh at creation has to be
  // set before start().
  void set(const std::string& op, const std::string& reply) {
    std::lock_guard lock(mu);
    replies[op] = reply;
  }
  void start(bool withAgent = true, bool inApps = true) {
    if (withAgent) {
      agent = std::make_unique<ScriptedAgent>(dir / "a.sock", [this](int fd, const std::string& req) {
        // The opening {"op":" is 7 characters long, so the name runs from index 7 to the next
        // quote. In {"op":"status"} that quote is at 13, which gives 13 - 7 = 6 characters.
        std::string op = req.substr(7, req.find('"', 7) - 7);  // {"op":"…"
        std::string reply;
        std::chrono::milliseconds delay{0};
        {
          std::lock_guard lock(mu);
          // An op without a reply gets an empty object, so a test sets only the ops it cares
          // about.
          reply = replies.count(op) ? replies[op] : "{}";
          delay = delays.count(op) ? delays[op] : delay;
        }
        // Sleeps with the lock released, so that one delayed op holds up neither set() nor the
        // replies to the other ops.
        std::this_thread::sleep_for(delay);
        ScriptedAgent::Write(fd, reply + "\n");
      });
    }
    ModelOptions opts;
    // Set with or without an agent; without one, nothing listens at this path.
    opts.call.socketPath = dir / "a.sock";
    model = Model::Create({queues, daemon, login, inApps,
                           [this](const std::string& title, const std::string& text) { told.push_back(title + "|" + text); }},
                          opts);
    // Registered after Create has returned, so changes counts only what is announced from here on.
    model->Observe([this] { changes++; });
  }
  // Requests received since the agent started, used to show that an action sent nothing more.
  // settle() counts answers instead.
  std::size_t served() const { return agent ? agent->requests().size() : 0; }
  // Runs until `n` requests were answered and their outcomes have run.
  bool settle(std::size_t n) {
    // n is the total since the agent started, not the number still to come: after the refresh at
    // creation and one poll it is 2 * R. Without an agent the condition cannot hold and settle
    // fails.
    bool ok = queues->RunUntil([&] { return agent && agent->answered() >= static_cast<int>(n); });
    // An answered request may still have its outcome queued, so the queues are drained before a
    // test looks at the fields. RunUntilIdle stands first so that it runs even when the wait above
    // failed.
    return queues->RunUntilIdle() && ok;
  }
};

// The requests of one refresh: status, devices, sessions and history.
constexpr std::size_t R = 4;

TEST(Model, StartsNotRunningThenFollowsStatusAndDevices) {
  World w;
  w.login->status = ServiceStatus::enabled;
  w.set("status", std::string(R"({"status":)") + online + "}");
  w.set("devices", R"({"devices":[{"name":"Pixel","fingerprint":"abcd1234","paired":"2025-01-01T00:00:00Z"}]})");
  w.start();
  // The queues have not been run yet, so these checks see the values the Model was created with,
  // not the outcome of its first refresh.
  EXPECT_EQ(w.model->message(), "Kestrun Agent is not running.");
  EXPECT_FALSE(w.model->status());
  EXPECT_TRUE(w.model->login()) << "login starts from the login item's status";
  // With no invite yet, the expiry must not lie in the future.
  EXPECT_LE(w.model->expires(), Clock::now());
  EXPECT_EQ(w.queues->timers(), 1u);
  EXPECT_EQ(w.queues->interval(), std::chrono::seconds(5));

  ASSERT_TRUE(w.settle(R)) << "one refresh at creation";
  ASSERT_TRUE(w.model->status());
  EXPECT_EQ(w.model->status()->Target, "127.0.0.1:5900");
  EXPECT_EQ(w.model->message(), "");
  EXPECT_EQ(w.model->phones(), (std::vector<Phone>{{"Pixel", "abcd1234"}}));
  // A lower bound, so the test does not depend on the exact number of announcements a refresh
  // makes.
  EXPECT_GE(w.changes, 3);

  // A failed devices request keeps the phones and the status and shows the
  // error (answered after the status, whose success clears the message).
  w.set("devices", R"({"error":"devices.json: damaged"})");
  {
    std::lock_guard lock(w.mu);
    w.delays["devices"] = 300ms;
  }
  w.queues->Tick();
  // Waits for the message itself, since it appears only once the delayed devices reply has been
  // handled.
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.model->message() == "devices.json: damaged"; }))
      << w.model->message();
  EXPECT_EQ(w.model->phones().size(), 1u);
  EXPECT_TRUE(w.model->status());

  // No devices key empties the list; no status key clears status and message.
  w.set("devices", "{}");
  w.set("status", "{}");
  w.queues->Tick();
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.model->phones().empty(); }));
  // Three rounds of requests: the one at creation and the two ticks. Waiting for phones alone
  // could leave other replies of the last poll unhandled.
  ASSERT_TRUE(w.settle(3 * R));
  EXPECT_FALSE(w.model->status());
  EXPECT_EQ(w.model->message(), "");
}

TEST(Model, FailedStatusClearsTheStatusAndShowsTheFailure) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;  // empty: any decoding error
  };
  // The last two replies are valid JSON that does not decode to a status: one lacks a required
  // field, the other has a field of the wrong type. Both must count as failures, not as a status
  // with gaps.
  const Case cases[] = {
      {"agent's error", R"({"error":"boom"})", "boom"},
      {"status without target", R"({"status":{"online":true,"name":"D","proto":"vnc"}})", ""},
      {"online as a string", R"({"status":{"online":"yes","name":"D","target":"t","proto":"vnc"}})", ""},
  };
  for (const Case& c : cases) {
    // A fresh World for each case, so that no status, message or request count carries over.
    World w;
    w.set("status", std::string(R"({"status":)") + online + "}");
    w.start();
    ASSERT_TRUE(w.settle(R));
    // The status has to be there first, or its absence after the failure would prove nothing.
    ASSERT_TRUE(w.model->status()) << c.name;
    w.set("status", c.reply);
    w.queues->Tick();
    ASSERT_TRUE(w.settle(2 * R)) << c.name;
    EXPECT_FALSE(w.model->status()) << c.name;
    // For decoding errors only the common part of the message is checked, not the whole text.
    if (!c.message.empty())
      EXPECT_EQ(w.model->message(), c.message) << c.name;
    else
      EXPECT_NE(w.model->message().find("cannot be read"), std::string::npos) << c.name << ": " << w.model->message();
  }
}

TEST(Model, NoAgentEveryPollSaysNotRunning) {
  World w;
  w.set("status", std::string(R"({"status":)") + online + "}");
  w.start();
  ASSERT_TRUE(w.settle(R));
  ASSERT_TRUE(w.model->status());
  w.agent.reset();  // its socket goes with it
  // The first poll loses a status that was there; the second fails with none left and must give
  // the same result.
  for (int poll = 0; poll < 2; poll++) {
    w.queues->Tick();
    // settle() cannot be used here: it waits for answers from an agent that is gone.
    ASSERT_TRUE(w.queues->RunUntilIdle()) << poll;
    EXPECT_FALSE(w.model->status()) << poll;
    EXPECT_EQ(w.model->message(), "Kestrun Agent is not running.") << poll;
  }
}

TEST(Model, PairSetsTheInviteAndItsExpiry) {
  struct Case {
    const char* name;
    std::string reply;
    bool changes;               // invite set
    std::optional<std::int64_t> at;  // expected expiry (Unix seconds); nothing: now + 300
  };
  // Both readable times are the same instant: 09:05:03 at +01:00 is 08:05:03 UTC, or 1741334703,
  // with the fraction dropped. An expiry that cannot be read still gives an invite, with 300
  // seconds from now; a reply without the key gives no invite.
  const Case cases[] = {
      {"nine digits and +01:00", R"({"invite":"kestrun-pair:1?a=b","expires":"2025-03-07T09:05:03.123456789+01:00"})",
       true, 1741334703},
      {"Z", R"({"invite":"kestrun-pair:1?a=b","expires":"2025-03-07T08:05:03Z"})", true, 1741334703},
      {"unreadable expiry", R"({"invite":"kestrun-pair:1?a=b","expires":"soon"})", true, std::nullopt},
      {"no expiry", R"({"invite":"kestrun-pair:1?a=b"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    World w;
    w.set("status", std::string(R"({"status":)") + online + "}");
    // An earlier invite with a far expiry, so that the second request shows what is cleared,
    // replaced or kept.
    w.set("pair", R"({"invite":"kestrun-pair:1?old=1","expires":"2030-01-01T00:00:00Z"})");
    w.start();
    w.model->pair();
    // One request more than the refresh: pairing does not refresh the other fields.
    ASSERT_TRUE(w.settle(R + 1));
    ASSERT_EQ(w.model->invite(), "kestrun-pair:1?old=1");
    auto before = w.model->expires();

    w.set("pair", c.reply);
    w.model->pair();
    // Checked before the queues run, so it is pair() itself that clears the invite, not the reply.
    EXPECT_EQ(w.model->invite(), "") << c.name << ": cleared while the request is out";
    // Taken before the reply is handled. With the clock read after settling it brackets the
    // default expiry, whose exact start the test cannot know.
    auto asked = Clock::now();
    ASSERT_TRUE(w.settle(R + 2)) << c.name;
    if (!c.changes) {
      EXPECT_EQ(w.model->invite(), "") << c.name;
      // Only the invite was cleared; the expiry of the old one stays as it was.
      EXPECT_EQ(w.model->expires(), before) << c.name;
      continue;
    }
    EXPECT_EQ(w.model->invite(), "kestrun-pair:1?a=b") << c.name;
    if (c.at) {
      EXPECT_EQ(w.model->expires(), Clock::time_point(std::chrono::seconds(*c.at))) << c.name;
    } else {
      EXPECT_GE(w.model->expires(), asked + std::chrono::seconds(300)) << c.name;
      EXPECT_LE(w.model->expires(), Clock::now() + std::chrono::seconds(300)) << c.name;
    }
  }
}

TEST(Model, RevokeSendsTheFingerprintThenRefreshes) {
  World w;
  w.start();
  // Lets the first refresh finish, so that the revoke request is sure to be at index R in the
  // agent's list.
  ASSERT_TRUE(w.settle(R));
  w.model->revoke({"Pixel", "abcd1234"});
  // 4 requests at creation, 1 revoke and 4 for the refresh after it make 9.
  ASSERT_TRUE(w.settle(2 * R + 1));
  auto reqs = w.agent->requests();
  ASSERT_EQ(reqs.size(), 2 * R + 1);
  EXPECT_EQ(reqs[R], R"({"op":"revoke","device":"abcd1234"})");
  // A multiset, because the requests of one refresh may reach the agent in any order.
  std::multiset<std::string> after(reqs.begin() + R + 1, reqs.end());
  EXPECT_EQ(after, (std::multiset<std::string>{R"({"op":"status"})", R"({"op":"devices"})",
                                                      R"({"op":"sessions"})", R"({"op":"history","limit":5})"}));
}

// Sessions and the history ride on every poll; a session or phone that
// was not there at the last poll is told about, what the first poll finds
// is not, and an agent without the operations shows no error.
TEST(Model, SessionsOnThePollAndNotificationsOfNewOnes) {
  World w;
  w.set("status", std::string(R"({"status":)") + online + "}");
  const std::string pixel = R"({"name":"Pixel","fingerprint":"abcd1234","paired":"2025-01-01T00:00:00Z"})";
  const std::string s1 = R"({"id":"s1111111","name":"Pixel","fingerprint":"abcd1234","since":"2025-01-01T14:02:00Z","up":5,"down":7})";
  const std::string s2 = R"({"id":"s2222222","name":"Galaxy","fingerprint":"efgh5678","since":"2025-01-01T14:05:00Z","up":0,"down":0})";
  w.set("devices", "{\"devices\":[" + pixel + "]}");
  w.set("sessions", "{\"sessions\":[" + s1 + "]}");
  w.set("history", R"({"history":[{"id":"old11111","name":"Pixel","fingerprint":"abcd1234","since":"2025-01-01T13:00:00Z","until":"2025-01-01T13:03:00Z","up":1,"down":2,"ended":"closed"}]})");
  w.start();
  // Sets the baseline: later polls compare against the phones and sessions found here.
  ASSERT_TRUE(w.settle(R));
  ASSERT_EQ(w.model->sessions().size(), 1u);
  EXPECT_EQ(w.model->sessions()[0].Up, 5);
  ASSERT_EQ(w.model->recent().size(), 1u);
  EXPECT_EQ(w.model->recent()[0].Ended, "closed");
  EXPECT_TRUE(w.told.empty()) << "the first poll tells nothing";

  const std::string galaxy = R"({"name":"Galaxy","fingerprint":"efgh5678","paired":"2025-01-01T14:04:00Z"})";
  w.set("devices", "{\"devices\":[" + pixel + "," + galaxy + "]}");
  w.set("sessions", "{\"sessions\":[" + s1 + "," + s2 + "]}");
  w.queues->Tick();
  ASSERT_TRUE(w.settle(2 * R));
  // The devices and sessions replies may be handled in either order, so the two notifications are
  // compared without regard to it.
  std::multiset<std::string> told(w.told.begin(), w.told.end());
  EXPECT_EQ(told, (std::multiset<std::string>{"Phone paired|Galaxy (efgh5678) can now connect to this computer.",
                                              "Galaxy connected|Galaxy (efgh5678) is connected to this computer."}));
  w.queues->Tick();
  ASSERT_TRUE(w.settle(3 * R));
  EXPECT_EQ(w.told.size(), 2u) << "the same ones are not told again";

  // An older agent: both operations are unknown requests.
  w.set("sessions", R"({"error":"unknown request sessions"})");
  w.set("history", R"({"error":"unknown request history"})");
  w.queues->Tick();
  ASSERT_TRUE(w.settle(4 * R));
  // The error empties the sessions but leaves the message alone, unlike a failed devices request,
  // whose error is shown.
  EXPECT_TRUE(w.model->sessions().empty());
  EXPECT_EQ(w.model->message(), "");
  EXPECT_TRUE(w.model->status());
}

TEST(Model, PairForAsksForATimeAndEndAsksForTheTag) {
  World w;
  w.set("pair", R"({"invite":"kestrun-pair:1?a=b","expires":"2030-01-01T00:00:00Z"})");
  w.start();
  ASSERT_TRUE(w.settle(R));
  // Keeps the chosen time and sends the request at once. The time travels in seconds: 24 hours
  // become 86400.
  w.model->pairFor(std::chrono::hours(24));
  EXPECT_EQ(w.model->pairFor(), std::chrono::hours(24));
  ASSERT_TRUE(w.settle(R + 1));
  w.model->end("s1111111");
  // 4 requests at creation, 1 pair, 1 end and 4 for the refresh that follows the end make 10.
  ASSERT_TRUE(w.settle(2 * R + 2));
  auto reqs = w.agent->requests();
  ASSERT_EQ(reqs.size(), 2 * R + 2);
  EXPECT_EQ(reqs[R], R"({"op":"pair","for":86400})");
  EXPECT_EQ(reqs[R + 1], R"({"op":"end","session":"s1111111"})");
  // The refresh after the end must not clear the invite.
  EXPECT_EQ(w.model->invite(), "kestrun-pair:1?a=b");
}

TEST(Model, PollsDoNotWaitForEarlierOnes) {
  ShortDir dir;
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  ScriptedAgent slow(dir / "a.sock", [&](int fd, const std::string&) {
    waiting++;
    // Holds the reply until release is set, but for no more than about 5 seconds (500 waits of 10
    // ms), so a failing test still finishes.
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
    ScriptedAgent::Write(fd, "{}\n");
  });
  auto queues = std::make_shared<TestQueues>();
  ModelOptions opts;
  opts.call.socketPath = slow.path();
  auto model = Model::Create({queues, std::make_shared<FakeService>(), std::make_shared<FakeService>(), true}, opts);
  queues->Tick();
  // Both polls' requests are at the agent at once, none answered yet.
  bool overlapped = queues->RunUntil([&] { return waiting.load() == 2 * R; }, 10s);
  // Set before the result is checked, so the held handlers are let go whether or not the check
  // passes.
  release = true;
  EXPECT_TRUE(overlapped) << waiting.load() << " requests in flight";
  queues->RunUntil([&] { return slow.requests().size() == 2 * R; });
}

TEST(Model, ChangeDaemonAndLogin) {
  {  // Outside the applications folder turning on does nothing at all.
    World w;
    w.start(true, /*inApps=*/false);
    ASSERT_TRUE(w.settle(R));
    // The refresh has already announced changes, so the count is compared with this value and not
    // with zero.
    int changes = w.changes;
    w.model->changeDaemon(true);
    ASSERT_TRUE(w.queues->RunUntilIdle());
    EXPECT_EQ(w.daemon->registers.load(), 0);
    EXPECT_EQ(w.served(), R) << "no refresh";
    EXPECT_EQ(w.changes, changes) << "no message";
    // Turning off works from anywhere.
    w.daemon->status = ServiceStatus::enabled;
    // The daemon is marked as enabled first, so that turning it off has something to change.
    w.model->changeDaemon(false);
    EXPECT_TRUE(w.settle(2 * R)) << "refreshed";
    EXPECT_EQ(w.daemon->unregisters.load(), 1);
    EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::notRegistered) << "read after the change";
  }
  {  // Success refreshes; failure shows the system's words.
    World w;
    w.start();
    ASSERT_TRUE(w.settle(R));
    w.model->changeDaemon(true);
    EXPECT_TRUE(w.settle(2 * R));
    EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::enabled);
    // Makes the fake's next change fail with this text, which the Model must show unaltered.
    w.daemon->failWith = "Access denied";
    w.model->changeDaemon(false);
    ASSERT_TRUE(w.queues->RunUntilIdle());
    EXPECT_EQ(w.model->message(), "Access denied");
    EXPECT_EQ(w.served(), 2 * R) << "no refresh after a failure";
  }
  {  // The login item: login follows success only.
    World w;
    w.start();
    EXPECT_FALSE(w.model->login());
    w.login->failWith = "cannot write the autostart entry";
    // Unlike the daemon's change, this one is finished when the call returns: the checks follow
    // without running the queues.
    w.model->changeLogin(true);
    EXPECT_FALSE(w.model->login());
    EXPECT_EQ(w.model->message(), "cannot write the autostart entry");
    w.login->failWith = nullptr;
    w.model->changeLogin(true);
    EXPECT_TRUE(w.model->login());
    w.model->changeLogin(false);
    EXPECT_FALSE(w.model->login());
  }
}

// A change of the daemon waits on a worker (as at an authorization prompt)
// while the GUI thread goes on: the Model says it is under way, polls go on
// without reading the daemon, and a second change is ignored.
TEST(Model, DaemonChangesWaitOnAWorker) {
  World w;
  w.start();
  ASSERT_TRUE(w.settle(R));
  EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::notRegistered) << "read once at creation";
  // Makes the change block inside the fake until Release(), as it would while a prompt is open.
  w.daemon->HoldChanges();
  w.model->changeDaemon(true);
  // Set by the call itself, before any worker has reported back.
  EXPECT_EQ(w.model->daemonChange(), DaemonChange::turningOn);
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.daemon->waiting == 1; }));

  w.queues->Tick();
  w.model->changeDaemon(false);
  // Not settle(), which would go on to wait for idle queues while a worker is still held in the
  // change.
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.agent->answered() >= 2 * static_cast<int>(R); })) << "the poll reached the agent";
  EXPECT_EQ(w.model->daemonChange(), DaemonChange::turningOn);

  w.daemon->Release();
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.model->daemonChange() == DaemonChange::none; }));
  EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::enabled);
  // Three rounds: at creation, the tick during the change, and the refresh once it was done.
  ASSERT_TRUE(w.settle(3 * R)) << "refreshed after the change";
  EXPECT_EQ(w.daemon->registers.load(), 1);
  EXPECT_EQ(w.daemon->unregisters.load(), 0) << "the second change was ignored";
  EXPECT_EQ(w.daemon->reads.load(), 2) << "at creation and after the change, not during it";
}

// A read of the daemon's status that began before a change and ends after
// it is stale: the status read by the change stays.
TEST(Model, DaemonReadsOvertakenByAChangeAreDropped) {
  World w;
  w.start();
  ASSERT_TRUE(w.settle(R));
  w.daemon->HoldReads(1);
  w.queues->Tick();  // this poll's read holds "not registered"
  // The read must have begun before the change starts, or it would not be an overtaken one.
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.daemon->waiting == 1; }));
  w.model->changeDaemon(true);
  // Waits for the change only, as the poll's read is still held.
  ASSERT_TRUE(w.queues->RunUntil([&] { return w.model->daemonChange() == DaemonChange::none; }));
  EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::enabled);
  w.daemon->Release();
  ASSERT_TRUE(w.queues->RunUntilIdle());
  // The released read brings the older "not registered", which must not overwrite the status read
  // by the change.
  EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::enabled);

  // The next poll reads again.
  w.daemon->status = ServiceStatus::requiresApproval;
  // Shows that only the overtaken read was dropped and that later ones count again.
  w.queues->Tick();
  ASSERT_TRUE(w.queues->RunUntilIdle());
  EXPECT_EQ(w.model->daemonStatus(), ServiceStatus::requiresApproval);
}

TEST(Expiry, FractionsDroppedAndOnlyTheInternetForm) {
  using std::chrono::seconds;
  // The offset is subtracted to get UTC: 09:05:03 at -02:30 is 11:35:03 UTC, or 1741347303. A
  // fraction of .999999999 does not round up to the next second. The zone, the T and the seconds
  // are all required.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2025-03-07T09:05:03.999999999+01:00", 1741334703},
      {"2025-03-07T09:05:03.5Z", 1741338303},
      {"2025-03-07T09:05:03-02:30", 1741347303},
      {"2025-03-07T09:05:03", std::nullopt},
      {"2025-03-07 09:05:03Z", std::nullopt},
      {"2025-03-07T09:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseExpires(text);
    if (!want) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, Clock::time_point(seconds(*want))) << text;
  }
}

}  // namespace
}  // namespace kestrun::app
