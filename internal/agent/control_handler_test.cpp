/*
 * Exercises the handler against an agent and a device store on disk, with lambdas standing in for
 * the target probe. Each test makes a scratch directory, then a TestAgent whose store lives in it,
 * then a handler over that agent. The agent is never run, so sessions are registered through
 * Probe::track with callbacks that count their cancels. Log lines collected by TestAgent are
 * compared word for word.
 */
#include "agent/control_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "testing/agent_probe.hpp"

namespace kestrun::agent {
namespace {

// The agent's own operations, for the tests.
using Probe = kestrun::testing::AgentProbe;

using namespace std::chrono_literals;

// A directory of its own under the temporary directory, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& tag) {
    // The tag keeps tests of one process apart, the process id keeps parallel test processes
    // apart.
    path = std::filesystem::temp_directory_path() / ("kestrun-handler-" + tag + "-" + std::to_string(getpid()));
    // A directory left by an earlier process with the same id would otherwise bring its
    // devices.json into this test.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // failed removal is ignored.
    std::filesystem::remove_all(path, ec);
  }
};

// An agent that never goes online, with its store in `dir`, logging into
// `lines`.
struct TestAgent {
  // The log callback uses `mu` and `lines` through `this`. Both are declared before `a`, so they
  // are destroyed after it and still exist if releasing the agent logs something.
  std::mutex mu;
  std::vector<std::string> lines;
  AgentPtr a;

  TestAgent(const std::filesystem::path& dir, const std::string& target) {
    auto id = identity::Generate();
    // ASSERT_TRUE cannot be used in a constructor, so a failure is recorded here and the agent
    // gets a null identity below.
    EXPECT_TRUE(id);
    a = std::make_shared<Agent>(Agent::Config{
        .RelayURL = "wss://relay.test.invalid",
        .Identity = id ? *id : nullptr,
        .Devices = std::make_shared<pairing::Store>((dir / "devices.json").string()),
        .Name = "Studio Mac",
        .Target = target,
        .Proto = protoOf(target),
        .Logf =
            [this](std::string_view m) {
              std::lock_guard lock(mu);
              lines.emplace_back(m);
            },
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Each call generates a new key, so devices with the same name still have different fingerprints.
// The offset of 3600 seconds is not zero, so a test can tell whether it survives the store.
pairing::Device device(const std::string& name, std::int64_t unixSeconds) {
  pairing::Device d;
  d.Name = name;
  auto id = identity::Generate();
  if (id) d.Key = (*id)->PublicKey();
  d.Paired = {std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)), 3600};
  return d;
}

TEST(ControlHandler, StatusReportsTheAgentAndTheProbedTarget) {
  ScratchDir dir("status");
  struct Case {
    std::string target;
    bool answers;
    std::string proto, setup;
  } cases[] = {
      {"127.0.0.1:5900", true, "vnc", ""},
      {"127.0.0.1:5900", false, "vnc", "screen-sharing-off"},
      // The value does not depend on the protocol.
      {"127.0.0.1:3389", false, "rdp", "screen-sharing-off"},
  };
  for (const auto& c : cases) {
    TestAgent t(dir.path, c.target);
    std::vector<std::string> asked;
    controlHandler h(t.a, [&](const std::string& addr) {
      asked.push_back(addr);
      return c.answers;
    });
    control::Status s = h.Status();
    EXPECT_FALSE(s.Online);  // never connected
    EXPECT_EQ(s.ID, t.a->Identity->ID());
    EXPECT_EQ(s.Name, "Studio Mac");
    EXPECT_EQ(s.Target, c.target);
    EXPECT_EQ(s.Proto, c.proto);
    EXPECT_EQ(s.Relay, "wss://relay.test.invalid");
    EXPECT_EQ(s.Setup, c.setup) << c.target << " answers=" << c.answers;
    // One question per Status call: the answer is reused for the setup value instead of probing
    // again.
    EXPECT_EQ(asked, std::vector<std::string>{c.target});
  }
}

// StatusNow answers only from the cached answer and never asks the test
// that may wait for a probe.
TEST(ControlHandler, StatusNowAnswersFromTheCacheOnly) {
  ScratchDir dir("status-now");
  TestAgent t(dir.path, "127.0.0.1:3389");
  const std::pair<std::optional<bool>, std::optional<std::string>> cases[] = {
      {true, ""},
      {false, "screen-sharing-off"},
      {std::nullopt, std::nullopt},  // no young answer: left to Status
  };
  for (const auto& [cached, setup] : cases) {
    int waited = 0;
    std::vector<std::string> peeked;
    controlHandler h(
        t.a, [&](const std::string&) { return ++waited, true; },
        [&, cached = cached](const std::string& addr) {
          peeked.push_back(addr);
          return cached;
        });
    std::optional<control::Status> s = h.StatusNow();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(peeked, std::vector<std::string>{"127.0.0.1:3389"});
    // Must stop the test on a mismatch, as both optionals are dereferenced below. The third case
    // has neither and leaves through the continue.
    ASSERT_EQ(s.has_value(), setup.has_value());
    if (!s) continue;
    EXPECT_EQ(s->Setup, *setup);
    EXPECT_EQ(s->Target, "127.0.0.1:3389");
    EXPECT_EQ(s->Proto, "rdp");
    EXPECT_EQ(s->ID, t.a->Identity->ID());
    EXPECT_EQ(s->Name, "Studio Mac");
    EXPECT_EQ(s->Relay, "wss://relay.test.invalid");
  }
  // Without the cached answer's seam, StatusNow always defers.
  controlHandler plain(t.a, [](const std::string&) { return true; });
  EXPECT_EQ(plain.StatusNow(), std::nullopt);
}

TEST(ControlHandler, PairOpensAFreshWindowAndLogsIt) {
  ScratchDir dir("pair");
  TestAgent t(dir.path, "127.0.0.1:5900");
  controlHandler h(t.a, [](const std::string&) { return true; });

  auto before = std::chrono::system_clock::now();
  auto first = h.Pair();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = h.Pair();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(first->URI, second->URI);  // a new secret each time

  auto inv = pairing::ParseURI(second->URI);
  ASSERT_TRUE(inv) << second->URI;
  EXPECT_EQ(inv->AgentKey, t.a->Identity->PublicKey());
  EXPECT_EQ(inv->Name, "Studio Mac");
  EXPECT_EQ(inv->Proto, "vnc");
  // The handler reads the clock somewhere between `before` and the check below, so the expiry is
  // bracketed without a tolerance. With `before` at 10:00:00.0, a second Pair at 10:00:00.2 and
  // the check at 10:00:00.3, the expiry 10:05:00.2 lies between 10:05:00.0 and 10:05:00.3.
  EXPECT_GE(second->Expires.t, before + 5min);
  EXPECT_LE(second->Expires.t, std::chrono::system_clock::now() + 5min);
  EXPECT_EQ(t.logged(), (std::vector<std::string>{"pairing code shown (valid 5m0s)", "pairing code shown (valid 5m0s)"}));
}

TEST(ControlHandler, RevokeChangesTheFileBeforeEndingTheSessions) {
  ScratchDir dir("revoke");
  TestAgent t(dir.path, "127.0.0.1:5900");
  // Two names differ only in case, so one match can designate both; the third must stay untouched
  // by it.
  const pairing::Device pixel = device("Pixel", 1741338303), pixel2 = device("pixel", 1741338304),
                        ann = device("iPhone of \"Ann\"", 1741338305);
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for a successful Add.
  for (const auto& d : {pixel, pixel2, ann}) ASSERT_FALSE(t.a->Devices->Add(d));

  // Each session's cancel notes whether its device was still in the file.
  std::atomic<int> ended{0}, endedWhileStored{0}, annEnded{0};
  // Builds a cancel callback for a device. The key is copied because the parameter `d` is gone by
  // the time the callback runs; the counters and the agent are test locals and outlive it.
  auto session = [&](const pairing::Device& d) {
    return [&, key = d.Key] {
      ++ended;
      auto found = t.a->Devices->Lookup(key);
      // A failed lookup counts as still stored, so an unreadable file fails the test instead of
      // passing unnoticed.
      if (!found || found->found) ++endedWhileStored;
    };
  };
  // Two sessions for the first device and none for pixel2 give the counts 2 and 0 in the log lines
  // below.
  Probe::track(*t.a, pixel.Fingerprint(), session(pixel));
  Probe::track(*t.a, pixel.Fingerprint(), session(pixel));
  Probe::track(*t.a, ann.Fingerprint(), [&] { ++annEnded; });

  controlHandler h(t.a, [](const std::string&) { return true; });
  // Matching ignores case: "PIXEL" removes both devices, returned in the order they were added.
  auto removed = h.Revoke("PIXEL");
  ASSERT_TRUE(removed) << removed.error().Message();
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].Name, "Pixel");
  EXPECT_EQ((*removed)[0].Fingerprint, pixel.Fingerprint());
  EXPECT_EQ((*removed)[0].Paired.t, pixel.Paired.t);
  EXPECT_EQ((*removed)[1].Name, "pixel");
  // Read straight after Revoke, so the cancels must have run before it returned.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(endedWhileStored.load(), 0);
  EXPECT_EQ(annEnded.load(), 0);
  EXPECT_EQ(t.logged(), (std::vector<std::string>{
                            "revoked \"Pixel\" (" + pixel.Fingerprint() + "), ending 2 open session(s)",
                            "revoked \"pixel\" (" + pixel2.Fingerprint() + "), ending 0 open session(s)",
                        }));

  // Nothing designated: nothing removed, ended or logged.
  auto none = h.Revoke("Pixel");
  // A match that finds no device is a success with an empty list, unlike End, which gives an error
  // for an unknown tag.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(t.logged().size(), 2u);

  // A quoted name is logged with its quotes escaped; the fingerprint
  // prefix designates it.
  auto byPrefix = h.Revoke(ann.Fingerprint().substr(0, 4));
  // Only this device is still stored, so four of the fingerprint's eight characters are enough to
  // designate it.
  ASSERT_TRUE(byPrefix);
  ASSERT_EQ(byPrefix->size(), 1u);
  EXPECT_EQ(annEnded.load(), 1);
  EXPECT_EQ(t.logged().back(), "revoked \"iPhone of \\\"Ann\\\"\" (" + ann.Fingerprint() + "), ending 1 open session(s)");

  auto left = h.Devices();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(ControlHandler, DevicesAsReportedOrTheStoresError) {
  ScratchDir dir("devices");
  TestAgent t(dir.path, "127.0.0.1:5900");
  controlHandler h(t.a, [](const std::string&) { return true; });

  auto empty = h.Devices();
  ASSERT_TRUE(empty) << empty.error().Message();  // no file: nothing paired
  EXPECT_TRUE(empty->empty());

  const pairing::Device a = device("Pixel", 1741338303), b = device("iPhone of Ann", 1741338400);
  ASSERT_FALSE(t.a->Devices->Add(a));
  ASSERT_FALSE(t.a->Devices->Add(b));
  auto list = h.Devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "iPhone of Ann");
  EXPECT_EQ((*list)[1].Fingerprint, b.Fingerprint());
  EXPECT_EQ((*list)[1].Fingerprint.size(), 8u);
  EXPECT_EQ((*list)[1].Paired.t, b.Paired.t);
  EXPECT_EQ((*list)[1].Paired.offset_seconds, 3600);

  // The temporary stream truncates the file and closes at the end of the statement, so the broken
  // text is on disk before Devices is called. The error then shows that the store reads the file
  // again rather than answering from the earlier list.
  std::ofstream(dir.path / "devices.json") << "{not json";
  auto bad = h.Devices();
  ASSERT_FALSE(bad);
  // The message must name the file, so that its reader knows which one cannot be parsed.
  EXPECT_NE(bad.error().Message().find((dir.path / "devices.json").string()), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace kestrun::agent
