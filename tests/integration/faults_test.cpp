// Faults with the real programs: kestrun-relay killed (SIGKILL) and started
// again on the same port, over and over, while a session is live and
// between pairings. Each time the session's pipe ends, the agent says it
// lost the relay and when it will retry, and comes back online within that
// wait; sessions and pairings work again, and the agent's descriptors and
// threads do not grow.
//
// `revoke` killed at random moments of its save of devices.json, over and
// over: the file is always whole and parses, holding the list before or
// after; what a kill leaves beside it does not stop the next start.
//
// The agent killed at random moments while it saves devices.json for a
// revoke that came through its control socket: the same; and killed at
// random moments around its save for a phone's pairing: the file holds the
// list before or after, a phone told it is paired is in it, and a phone
// whose pairing was saved gets a session from the next start.
//
// The relay's clock hours ahead or behind: the agent corrects its signed
// time once (one line), pairing and sessions work, and the pairing's times
// are the agent's own.
//
// A full disk (a small tmpfs the test mounts in a private mount namespace;
// skipped where that is not permitted) under every save: revoke's, the
// first start's key, the client's pairings.json, vnc.passwd, the running
// agent's save of a pairing and its history's append and move to .old: an
// error that says so, the old files kept byte for byte, nothing left beside
// them, and a running agent serves on. (The service's agent.log on a full
// disk is a case of the service's tests.)
//
// A session cut in the middle of a transfer, by the relay's death or the
// target's: the client's pipe ends, the other side's connection closes, and
// the agent's line for the session says why.
//
// KESTRUN_FAULT_ROUNDS sets the number of restarts (default 8: the agent's
// wait doubles from 1 s to its cap of 30 s, so 8 rounds reach the cap three
// times and take about two minutes; the waits of 100 rounds add up to about
// 50 minutes).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "proc_usage.hpp"
#include "base/files.hpp"
#include "client/pairings.hpp"
#include "control/address.hpp"
#include "control/records.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

int Rounds() {
  const char* v = std::getenv("KESTRUN_FAULT_ROUNDS");
  if (v == nullptr || *v == '\0') return 8;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 && n <= 10000 ? int(n) : 8;
}

// The usage once five readings in a row, 100 ms apart, agree (at most
// `limit`); the last reading.
Usage Settled(pid_t pid, Clock::duration limit) {
  Usage last = UsageOf(pid);
  const auto end = Clock::now() + limit;
  for (int same = 1; same < 5 && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const Usage now = UsageOf(pid);
    same = now == last ? same + 1 : 1;
    last = now;
  }
  return last;
}

// Polls until the usage is at most `want` in both counts (at most `limit`);
// the last reading.
Usage SettleTo(pid_t pid, const Usage& want, Clock::duration limit) {
  Usage now = UsageOf(pid);
  for (auto end = Clock::now() + limit; (now.fds > want.fds || now.threads > want.threads) && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    now = UsageOf(pid);
  }
  return now;
}

// The wait of a "…; retrying in Ns" line, in whole seconds; nothing when
// the line has another form.
std::optional<int> RetrySeconds(const std::string& line) {
  constexpr std::string_view marker = "; retrying in ";
  auto at = line.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string d = line.substr(at + marker.size());
  if (d.size() < 2 || d.back() != 's' || d.find_first_not_of("0123456789") != d.size() - 1) return std::nullopt;
  return std::stoi(d.substr(0, d.size() - 1));
}

// An echo through a fresh session: it is live.
bool Echoes(Viewer& v) {
  char back[2] = {};
  return WriteAll(v.fd(), bench::header('e') + "ok") && ReadFull(v.fd(), back, 2) && std::string(back, 2) == "ok";
}

// Waits until the agent has printed `n` invites; the newest, or "".
std::string NthInvite(Process& agent, std::size_t n) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto uris = Invites(agent.Out());
    if (uris.size() >= n) return uris[n - 1];
    if (Clock::now() >= deadline) return "";
    agent.WaitOut("\n\n", 100ms, agent.Out().size());
  }
}

TEST(Faults, RelayKilledAndRestartedDuringSessionsAndPairings) {
  TempDir dir;
  auto id = identity::LoadOrCreate(dir.file("identity.pem"));
  ASSERT_TRUE(id) << id.error().Message();
  LabServer target;
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"-token", labToken});
  ASSERT_TRUE(relay->ok()) << relay->failure();
  const std::string url = relay->url();
  const std::vector<std::string> relayArgs{"-token", labToken, "-listen", relay->address()};

  auto agent = StartAgent(url, dir.path(), target.address(), {"-pair"});
  const std::string online = "online as " + (*id)->ID();
  ASSERT_TRUE(agent->WaitErr(online, 20s)) << agent->Err();
  client::Client phone = NewClient(url, labToken);
  ASSERT_FALSE(AddDevice(dir.path(), phone, "Phone")) << "pairing the test's phone";
  base::Context ctx = base::Context::Background().child();
  std::size_t invites = 1;
  std::size_t paired = 1;

  const int rounds = Rounds();
  Usage before;
  int longest = 0;  // the longest wait the agent announced
  std::chrono::milliseconds slowest{0};  // the longest time offline, from a kill
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(rounds));
    // A pairing with the newest invite on every other round, before the
    // relay goes; the agent prints a fresh invite for each line of input.
    if (round % 2 == 1) {
      ASSERT_TRUE(agent->WriteStdin("\n"));
      std::string uri = NthInvite(*agent, ++invites);
      ASSERT_FALSE(uri.empty()) << agent->Out();
      auto inv = pairing::ParseURI(uri);
      ASSERT_TRUE(inv) << uri;
      client::Client newcomer = NewClient(url, labToken);
      auto res = newcomer.PairBlocking(ctx, *inv, "Newcomer " + std::to_string(round));
      ASSERT_FALSE(res.err) << res.err.Message() << "\n" << agent->Err();
      ++paired;
    }
    // A live session when the relay is killed.
    auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
    ASSERT_TRUE(remote) << remote.error().Message() << "\n" << agent->Err();
    auto v = Viewer::Start(ctx, *remote);
    ASSERT_TRUE(v);
    ASSERT_TRUE(Echoes(*v));

    const std::size_t from = agent->Err().size();
    relay->proc().Signal(SIGKILL);
    ASSERT_EQ(relay->proc().Wait(10s), 128 + SIGKILL);
    const auto killed = Clock::now();
    auto lost = agent->ErrLine("relay control connection lost: ", 20s, from);
    ASSERT_TRUE(lost) << agent->Err().substr(from);
    auto wait = RetrySeconds(*lost);
    ASSERT_TRUE(wait) << *lost;
    longest = std::max(longest, *wait);
    // The session's pipe ends with the relay's connection.
    auto r = v->Finish(20s);
    EXPECT_TRUE(r.err) << "a session through a killed relay ended without an error";
    v.reset();

    relay = std::make_unique<RelayProcess>(relayArgs);
    ASSERT_TRUE(relay->ok()) << relay->failure();
    ASSERT_EQ(relay->url(), url);
    // Back online within the announced wait and the time a dial takes (a
    // loaded machine: a few seconds).
    auto back = agent->WaitErr(online, std::chrono::seconds(*wait + 10), from);
    ASSERT_TRUE(back) << agent->Err().substr(from);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    EXPECT_LT(took, std::chrono::seconds(*wait + 5)) << "announced " << *wait << "s";
    slowest = std::max(slowest, took - std::chrono::seconds(*wait));
    EXPECT_EQ(CountLines(agent->Err().substr(from), "relay control connection lost: "), 1u)
        << agent->Err().substr(from);
    // The level to hold: a session, a pairing and a return of the relay
    // behind the agent, no session live.
    if (round == 1) before = Settled(agent->pid(), 10s);
  }

  // Sessions and pairings after the last restart, and the devices file
  // holds every pairing.
  auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
  ASSERT_TRUE(remote) << remote.error().Message();
  {
    auto v = Viewer::Start(ctx, *remote);
    ASSERT_TRUE(v);
    EXPECT_TRUE(Echoes(*v));
  }
  auto devices = pairing::Store(dir.file("devices.json")).Devices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_EQ(devices->size(), paired);
  if (rounds >= 6) {
    EXPECT_EQ(longest, 30) << "the wait reaches its cap";
  }

  if (rounds >= 2) {
    const Usage after = SettleTo(agent->pid(), before, 15s);
    EXPECT_LE(after.fds, before.fds) << "before: " << Text(before) << "; after: " << Text(after);
    EXPECT_LE(after.threads, before.threads) << "before: " << Text(before) << "; after: " << Text(after);
    std::printf("relay killed %d times: back online every time, at most %lld ms after the announced wait (up to %ds); "
                "%zu pairings; before %s, after %s\n",
                rounds, static_cast<long long>(slowest.count()), longest, paired - 1, Text(before).c_str(),
                Text(after).c_str());
  }
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
}

// The names in a directory that are not `keep`.
std::vector<std::string> Others(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n != keep) out.push_back(n);
  }
  return out;
}

// The names in the device file at `path`, in order; nullopt (and a
// failure) when it does not read.
std::optional<std::vector<std::string>> DeviceNames(const std::string& path) {
  auto devices = pairing::Store(path).Devices();
  if (!devices) {
    ADD_FAILURE() << devices.error().Message();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& d : *devices) out.push_back(d.Name);
  return out;
}

TEST(Faults, RevokeKilledDuringItsSaveLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.file("devices.json");
  constexpr int phones = 40;
  for (int i = 0; i < phones; ++i) {
    client::Client c = NewClient("ws://127.0.0.1:1", labToken);
    ASSERT_FALSE(AddDevice(dir.path(), c, "Phone " + std::to_string(i)));
  }
  auto names = [&] { return DeviceNames(path); };
  // How long a whole revoke takes here: the kills land within it.
  const auto t0 = Clock::now();
  {
    Process whole(AgentBinary(), {"revoke", "-config", dir.path(), "Phone 0"});
    ASSERT_EQ(whole.Wait(20s), 0) << whole.Err();
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  auto left = names();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), std::size_t(phones - 1));

  std::mt19937 rng(4242);
  std::uniform_int_distribution<long> at(0, span.count());
  int removed = 1, before = 0, finished = 0;
  for (int i = 1; i < phones; ++i) {
    SCOPED_TRACE("revoke of Phone " + std::to_string(i));
    Process revoke(AgentBinary(), {"revoke", "-config", dir.path(), "Phone " + std::to_string(i)});
    ASSERT_TRUE(revoke.started());
    // Waits out the random moment (or the program's end, if that is first).
    auto status = revoke.Wait(std::chrono::microseconds(at(rng)));
    if (!status) {
      revoke.Signal(SIGKILL);
      status = revoke.Wait(10s);
    }
    ASSERT_TRUE(status);
    finished += *status == 0;
    auto now = names();
    ASSERT_TRUE(now);
    // The list before or after the save, whole.
    std::vector<std::string> without = *left;
    std::erase(without, "Phone " + std::to_string(i));
    if (*now == without) {
      ++removed;
    } else {
      EXPECT_EQ(*now, *left) << "neither the old list nor the new one";
      ++before;
      EXPECT_NE(*status, 0) << "a revoke that ended well removed nothing";
    }
    left = now;
  }
  std::printf("revoke killed %d times (%d after its save, %d before), %d ran to their end\n", phones - 1 - finished,
              removed - 1 - finished, before, finished);
  // Where the kills land depends on the machine's speed; some must land
  // while the program runs.
  EXPECT_GT(phones - 1 - finished, 0) << "every revoke ended before its kill";

  // The next runs read the file and save it, whatever was left beside it.
  std::vector<std::string> stray = Others(dir.path(), "devices.json");
  for (const auto& n : stray) {
    EXPECT_EQ(n.rfind("devices.json.tmp-", 0), 0u) << n;
  }
  std::printf("temporary files left by the kills: %zu\n", stray.size());
  AddDevice(dir.path(), NewClient("ws://127.0.0.1:1", labToken), "Last");
  Process list(AgentBinary(), {"devices", "-config", dir.path()});
  ASSERT_EQ(list.Wait(20s), 0) << list.Err();
  EXPECT_NE(list.Out().find("Last"), std::string::npos) << list.Out();
  Process last(AgentBinary(), {"revoke", "-config", dir.path(), "Last"});
  EXPECT_EQ(last.Wait(20s), 0) << last.Err();
  auto after = names();
  ASSERT_TRUE(after);
  EXPECT_EQ(std::find(after->begin(), after->end(), "Last"), after->end());
}

TEST(Faults, AgentKilledDuringItsSaveLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.file("devices.json");
  constexpr int phones = 20;
  for (int i = 0; i < phones; ++i) {
    ASSERT_FALSE(AddDevice(dir.path(), NewClient("ws://127.0.0.1:1", labToken), "Phone " + std::to_string(i)));
  }
  auto names = [&] { return DeviceNames(path); };
  const std::string sock = control::Address(dir.path());
  // An agent with no relay to reach: its control socket serves all the same.
  auto start = [&] {
    auto agent = StartAgent("ws://127.0.0.1:" + std::to_string(UnusedPort()), dir.path(), "127.0.0.1:1");
    for (auto end = Clock::now() + 10s; !std::filesystem::exists(sock) && Clock::now() < end;) {
      agent->WaitErr("\n", 10ms, agent->Err().size());
    }
    return agent;
  };
  // How long a revoke through the agent takes here.
  std::chrono::microseconds span;
  {
    auto agent = start();
    ASSERT_TRUE(std::filesystem::exists(sock)) << agent->Err();
    const auto t0 = Clock::now();
    Process whole(AgentBinary(), {"revoke", "-config", dir.path(), "Phone 0"});
    ASSERT_EQ(whole.Wait(20s), 0) << whole.Err();
    span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    agent->Signal(SIGINT);
    ASSERT_EQ(agent->Wait(20s), 0) << agent->Err();
  }
  auto left = names();
  ASSERT_TRUE(left);
  std::mt19937 rng(777);
  std::uniform_int_distribution<long> at(0, span.count());
  int after = 0, before = 0;
  for (int i = 1; i < phones; ++i) {
    SCOPED_TRACE("revoke of Phone " + std::to_string(i));
    auto agent = start();
    ASSERT_TRUE(std::filesystem::exists(sock)) << agent->Err();
    Process revoke(AgentBinary(), {"revoke", "-config", dir.path(), "Phone " + std::to_string(i)});
    std::this_thread::sleep_until(Clock::now() + std::chrono::microseconds(at(rng)));  // the random moment of the kill
    agent->Signal(SIGKILL);
    ASSERT_EQ(agent->Wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(revoke.Wait(20s));
    auto now = names();
    ASSERT_TRUE(now);
    std::vector<std::string> without = *left;
    std::erase(without, "Phone " + std::to_string(i));
    if (*now == without) {
      ++after;
    } else {
      EXPECT_EQ(*now, *left) << "neither the old list nor the new one";
      ++before;
    }
    left = now;
    std::error_code ec;
    std::filesystem::remove(sock, ec);  // left by the kill: the next start is awaited by its new one
  }
  std::printf("agent killed %d times during revokes: %d after its save, %d before\n", phones - 1, after, before);
  for (const auto& n : Others(dir.path(), "devices.json")) {
    EXPECT_TRUE(n == "identity.pem" || n.rfind("devices.json.tmp-", 0) == 0 || n.find("sessions") != std::string::npos)
        << n;
  }
  // The next start reads the file.
  auto agent = start();
  Process list(AgentBinary(), {"devices", "-config", dir.path()});
  ASSERT_EQ(list.Wait(20s), 0) << list.Err();
  // (Every kill may land after its save: then no phone is left.)
  EXPECT_EQ(list.Out().find("No phones paired") != std::string::npos, left->empty()) << list.Out();
  for (const auto& n : *left) EXPECT_NE(list.Out().find(n), std::string::npos) << list.Out();
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
}

TEST(Faults, AgentKilledDuringAPairingsSaveLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.file("devices.json");
  auto id = identity::LoadOrCreate(dir.file("identity.pem"));
  ASSERT_TRUE(id) << id.error().Message();
  constexpr int phones = 20;
  for (int i = 0; i < phones; ++i) {
    ASSERT_FALSE(AddDevice(dir.path(), NewClient("ws://127.0.0.1:1", labToken), "Phone " + std::to_string(i)));
  }
  auto names = [&] { return DeviceNames(path); };
  // A phone whose computer died before joining waits the relay's join
  // time-out: 2 s here.
  RelayProcess relay({"-token", labToken, "-join-timeout", "2s"});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  LabServer target;
  const std::string online = "online as " + (*id)->ID();
  // An agent online with an invite out; the invite, or "".
  auto start = [&](std::unique_ptr<Process>& agent) -> std::string {
    agent = StartAgent(relay.url(), dir.path(), target.address(), {"-pair"});
    if (!agent->WaitErr(online, 20s)) return "";
    return NthInvite(*agent, 1);
  };
  // A pairing of `name` run on a thread of its own from now on.
  struct Pairing {
    client::Client phone;
    std::future<client::PairResult> result;
  };
  auto pair = [&](const pairing::Invite& inv, const std::string& name) {
    Pairing p{NewClient(relay.url(), labToken), {}};
    p.result = std::async(std::launch::async, [phone = p.phone, inv, name] {
      base::Context ctx = base::Context::Background().child();
      return phone.PairBlocking(ctx, inv, name);
    });
    return p;
  };
  // How long a whole pairing takes here (the shortest of three): the save
  // comes near its end, and the kills land from half of it to half as much
  // again past it.
  std::chrono::microseconds span = std::chrono::seconds(20);
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Process> agent;
    auto inv = pairing::ParseURI(start(agent));
    ASSERT_TRUE(inv) << agent->Out() << agent->Err();
    const auto t0 = Clock::now();
    auto p = pair(*inv, "Newcomer 0." + std::to_string(i));
    ASSERT_EQ(p.result.wait_for(20s), std::future_status::ready);
    auto res = p.result.get();
    ASSERT_FALSE(res.err) << res.err.Message() << "\n" << agent->Err();
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0));
    agent->Signal(SIGINT);
    ASSERT_EQ(agent->Wait(20s), 0) << agent->Err();
  }
  auto left = names();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), std::size_t(phones + 3));

  constexpr int rounds = 30;
  std::mt19937 rng(5151);
  std::uniform_int_distribution<long> at(span.count() / 2, span.count() * 3 / 2);
  int after = 0, before = 0, answered = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("pairing " + std::to_string(round));
    std::unique_ptr<Process> agent;
    auto inv = pairing::ParseURI(start(agent));
    ASSERT_TRUE(inv) << agent->Out() << agent->Err();
    const std::string name = "Newcomer " + std::to_string(round);
    auto p = pair(*inv, name);
    std::this_thread::sleep_until(Clock::now() + std::chrono::microseconds(at(rng)));  // the random moment of the kill
    agent->Signal(SIGKILL);
    ASSERT_EQ(agent->Wait(10s), 128 + SIGKILL);
    ASSERT_EQ(p.result.wait_for(30s), std::future_status::ready) << "the phone's pairing did not end";
    const client::PairResult res = p.result.get();
    auto now = names();
    ASSERT_TRUE(now);
    std::vector<std::string> with = *left;
    with.push_back(name);
    if (*now == with) {
      ++after;
    } else {
      EXPECT_EQ(*now, *left) << "neither the old list nor the new one";
      EXPECT_TRUE(res.err) << "a pairing the phone was told of is not in the file";
      ++before;
    }
    answered += !res.err;
    // The next start reads the file, and a phone whose pairing was saved
    // gets a session.
    if (*now == with) {
      std::unique_ptr<Process> again;
      ASSERT_FALSE(start(again).empty()) << again->Err();
      base::Context ctx = base::Context::Background().child();
      auto remote = p.phone.OpenBlocking(ctx, (*id)->PublicKey());
      ASSERT_TRUE(remote) << remote.error().Message() << "\n" << again->Err();
      auto v = Viewer::Start(ctx, *remote);
      ASSERT_TRUE(v);
      EXPECT_TRUE(Echoes(*v));
      v.reset();
      again->Signal(SIGINT);
      EXPECT_EQ(again->Wait(20s), 0) << again->Err();
    }
    left = now;
    std::error_code ec;
    std::filesystem::remove(control::Address(dir.path()), ec);  // left by the kill
  }
  std::printf("agent killed %d times during pairings (a pairing takes %lld us here): %d after its save (%d of them "
              "answered), %d before\n",
              rounds, static_cast<long long>(span.count()), after, answered, before);
  for (const auto& n : Others(dir.path(), "devices.json")) {
    EXPECT_TRUE(n == "identity.pem" || n.rfind("devices.json.tmp-", 0) == 0 || n.find("sessions") != std::string::npos)
        << n;
  }
}

TEST(Faults, ARelayClockHoursOffStillPairsAndServes) {
  // The Date header counts whole seconds, so the relay's clock runs half a
  // second past the hours (as the clock test of the relay link does).
  for (const char* offset : {"5h0m0.5s", "-4h59m59.5s"}) {
    SCOPED_TRACE(std::string("relay clock ") + offset);
    TempDir dir;
    auto id = identity::LoadOrCreate(dir.file("identity.pem"));
    ASSERT_TRUE(id) << id.error().Message();
    LabServer target;
    RelayProcess relay({"-token", labToken, "-clock-offset", offset});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    auto agent = StartAgent(relay.url(), dir.path(), target.address(), {"-pair", "-for", "1h"});
    ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
    auto clock = agent->ErrLine("this computer's clock is ", 1s);
    ASSERT_TRUE(clock) << agent->Err();
    EXPECT_NE(clock->find("clock is 5h0m0s off the relay's"), std::string::npos) << *clock;

    // The invite is the agent's: its five minutes and the pairing's hour
    // run on the agent's clock, whatever the relay's says.
    const std::string uri = NthInvite(*agent, 1);
    ASSERT_FALSE(uri.empty()) << agent->Out();
    auto inv = pairing::ParseURI(uri);
    ASSERT_TRUE(inv) << uri;
    client::Client phone = NewClient(relay.url(), labToken);
    base::Context ctx = base::Context::Background().child();
    const auto t0 = std::chrono::system_clock::now();
    auto res = phone.PairBlocking(ctx, *inv, "Phone");
    ASSERT_FALSE(res.err) << res.err.Message() << "\n" << agent->Err();
    auto devices = pairing::Store(dir.file("devices.json")).Devices();
    ASSERT_TRUE(devices) << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    const auto& d = (*devices)[0];
    EXPECT_LE(std::chrono::abs(d.Paired.t - t0), std::chrono::seconds(60)) << "paired by the relay's clock";
    EXPECT_EQ(d.Expires.t - d.Paired.t, std::chrono::hours(1));

    auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
    ASSERT_TRUE(remote) << remote.error().Message() << "\n" << agent->Err();
    {
      auto v = Viewer::Start(ctx, *remote);
      ASSERT_TRUE(v);
      EXPECT_TRUE(Echoes(*v));
    }
    // One correction served the control connection, the pairing and the
    // session: one line, one refusal.
    EXPECT_EQ(CountLines(agent->Err(), "this computer's clock is"), 1u) << agent->Err();
    EXPECT_EQ(CountLines(relay.proc().Err(), "refused"), 1u) << relay.proc().Err();
    std::printf("relay clock %s: %s; paired and served\n", offset, ErrorMessage(*clock + "\n").c_str());
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
  }
}

std::string FindProgram(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    std::string p = std::string(d) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path, 4 << 20);
  return r ? *r : "";
}

// A program on a full disk: a private mount namespace with a tmpfs of
// `size` (mode 0700) on `disk`, into which the files of the directory
// `seeds` are copied and the rest filled (the file "fill"), and in which
// the program runs. `env` changes the environment as Process takes it.
class FullDisk {
 public:
  // Runs `cmd` to its end; afterwards out() holds its exit status ("status
  // N") and the names left on the disk, one a line, and out() + ".d" a
  // copy of the files on it but "fill".
  static FullDisk Run(const std::string& disk, const std::string& size, const std::string& seeds,
                      const std::string& out, const std::vector<std::string>& cmd, const std::vector<std::string>& env) {
    FullDisk d(disk, size, seeds, out, cmd, env, false);
    if (d.skip_.empty()) {
      auto status = d.p_->Wait(30s);
      if (!status) {
        d.failure_ = "the run on a full disk did not end";
      } else {
        d.checkSkip(*status);
        if (d.skip_.empty() && *status != 0) d.failure_ = "the script ended with " + std::to_string(*status);
      }
    }
    return d;
  }
  // Starts `cmd` in place of the script: the program's own process, whose
  // disk is view() while it runs.
  static FullDisk Start(const std::string& disk, const std::string& size, const std::string& seeds,
                        const std::vector<std::string>& cmd, const std::vector<std::string>& env) {
    return FullDisk(disk, size, seeds, "", cmd, env, true);
  }

  // Why a full disk cannot be made here; "" when it can.
  const std::string& skip() const { return skip_; }
  // What went wrong in the script; "" when nothing did.
  const std::string& failure() const { return failure_; }
  Process& proc() { return *p_; }
  std::string view() const { return "/proc/" + std::to_string(p_->pid()) + "/root" + disk_; }
  // After a started program ended (or failed to start): whether the disk
  // could not be made (skip() then says why).
  bool Skipped() {
    if (skip_.empty() && p_) {
      if (auto status = p_->Wait(1s)) checkSkip(*status);
    }
    return !skip_.empty();
  }

 private:
  FullDisk(const std::string& disk, const std::string& size, const std::string& seeds, const std::string& out,
           const std::vector<std::string>& cmd, const std::vector<std::string>& env, bool exec)
      : disk_(disk) {
    for (const char* tool : {"unshare", "sh", "mount", "dd", "ls", "cp"}) {
      if (FindProgram(tool).empty()) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    std::string script =
        "disk=$0; size=$1; seeds=$2; out=$3; shift 4\n"
        "mount -t tmpfs -o size=$size,mode=0700 faults \"$disk\" || exit 97\n"
        "cp -a \"$seeds\"/. \"$disk\"/ || exit 98\n"
        "dd if=/dev/zero of=\"$disk/fill\" bs=4096 2>/dev/null\n";
    if (exec) {
      script += "exec \"$@\"\n";
    } else {
      script +=
          "\"$@\"; echo \"status $?\" > \"$out\"\n"
          "ls -A \"$disk\" >> \"$out\"\n"
          "mkdir \"$out.d\" && rm \"$disk/fill\" && cp -a \"$disk\"/. \"$out.d\"/\n";
    }
    std::vector<std::string> args{"--mount", "--propagation", "private", FindProgram("sh"), "-c", script, disk, size,
                                  seeds, out, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    p_ = std::make_unique<Process>(FindProgram("unshare"), args, env);
  }
  void checkSkip(int status) {
    if (status == 97 || (status == 1 && p_->Err().find("unshare: ") != std::string::npos)) {
      skip_ = "a private mount namespace with a tmpfs is not permitted here: " + p_->Err();
    }
  }

  std::string disk_;
  std::string skip_, failure_;
  std::unique_ptr<Process> p_;
};

// The names in a directory but "fill" and the agent's control socket,
// sorted.
std::vector<std::string> NamesOn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n != "fill" && n != control::socketName) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lines of the session history, together `bytes` long (at least 300).
std::string HistoryText(std::size_t bytes) {
  control::PastSession s{"s0", "Phone", "SHA256:x", base::InLocal(std::chrono::system_clock::now()), {}, 1, 2,
                         "closed normally"};
  s.Until = s.Since;
  std::string text;
  for (int i = 0;; ++i) {
    s.ID = "s" + std::to_string(i);
    s.Name = "Phone";
    std::string line = control::Encode(s) + "\n";
    if (text.size() + 2 * line.size() < bytes) {
      text += line;
      continue;
    }
    s.Name += std::string(bytes - text.size() - line.size(), 'x');  // the last line fills it to `bytes`
    return text + control::Encode(s) + "\n";
  }
}

// A listener on the abstract socket of X display :N, where the agent looks
// for a display's server; closed by the destructor.
struct FakeDisplay {
  explicit FakeDisplay(int n) : number(n) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 && ::listen(fd, 4) == 0;
  }
  ~FakeDisplay() {
    if (fd >= 0) ::close(fd);
  }
  int number;
  int fd = -1;
  bool ok = false;
};

TEST(Faults, AFullDiskFailsEverySaveAndKeepsTheOldFile) {
  TempDir dir;
  const std::string disk = dir.file("disk");
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  LabServer target;
  // The agent's files as the disk gets them, a key and three phones, and
  // the client's, a key and a computer.
  const std::string agentFiles = dir.file("agent"), clientFiles = dir.file("client");
  ASSERT_TRUE(std::filesystem::create_directory(agentFiles));
  ASSERT_TRUE(std::filesystem::create_directory(clientFiles));
  auto id = identity::LoadOrCreate(agentFiles + "/identity.pem");
  ASSERT_TRUE(id) << id.error().Message();
  client::Client phone = NewClient(relay.url(), labToken);
  ASSERT_FALSE(AddDevice(agentFiles, phone, "Phone 0"));
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(AddDevice(agentFiles, NewClient(relay.url(), labToken), "Phone " + std::to_string(i)));
  }
  ASSERT_TRUE(identity::LoadOrCreate(clientFiles + "/identity.pem"));
  ASSERT_FALSE(client::savePairing(clientFiles + "/pairings.json",
                                   {identity::IDOf((*id)->PublicKey()), (*id)->PublicKey(), "Old Mac", "rdp"}));
  // A computer off the disk, for the client's pairing.
  TempDir other;
  auto host = StartAgent(relay.url(), other.path(), target.address(), {"-pair"});
  ASSERT_TRUE(host->WaitErr("online as ", 20s)) << host->Err();
  // A fake x11vnc: the VNC server's password is made before it runs.
  const std::string bin = dir.file("bin");
  ASSERT_TRUE(std::filesystem::create_directory(bin));
  ASSERT_FALSE(base::WriteFileAtomic(bin + "/x11vnc", "#!/bin/sh\nexit 3\n", 0755));
  FakeDisplay display(400 + ::getpid() % 500);
  ASSERT_TRUE(display.ok) << std::strerror(errno);

  enum class Act {
    ends,     // the command runs to its end
    pairs,    // a phone pairs with the agent on the disk
    session,  // a session through the agent on the disk ends
  };
  const std::vector<std::string> agentSeeds{"identity.pem", "devices.json"};
  const struct {
    const char* what;
    std::string from;                // a directory of files for the disk
    std::vector<std::string> seeds;  // the names of those copied onto it
    std::string history;             // the text of a sessions.jsonl on it
    std::string file;                // the file the save writes
    std::vector<std::string> cmd;
    Act act = Act::ends;
    std::string size = "256k";
    std::vector<std::string> env{};
  } cases[] = {
      {"revoke", agentFiles, {"devices.json"}, "", "devices.json", {AgentBinary(), "revoke", "-config", disk, "Phone 1"}},
      {"the first start's key",
       "",
       {},
       "",
       "identity.pem",
       {AgentBinary(), "run", "-relay", "ws://127.0.0.1:1", "-config", disk, "-target", "127.0.0.1:1"}},
      {"the client's pairings.json",
       clientFiles,
       {"identity.pem", "pairings.json"},
       "",
       "pairings.json",
       {AgentBinary(), "client", "-relay", relay.url(), "-token", labToken, "-config", disk, "-pair"}},
      {"vnc.passwd",
       "",
       {},
       "",
       "vnc.passwd",
       {AgentBinary(), "vnc-server", "-config", disk, "-display", ":" + std::to_string(display.number)},
       Act::ends,
       "256k",
       {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}},
      {"the agent's save of a pairing",
       agentFiles,
       agentSeeds,
       "",
       "devices.json",
       {AgentBinary(), "run", "-relay", relay.url(), "-config", disk, "-target", target.address(), "-pair"},
       Act::pairs},
      // A line that the file's last page has room for only in part.
      {"the history's append",
       agentFiles,
       agentSeeds,
       HistoryText(2 * 4096 - 40),
       "sessions.jsonl",
       {AgentBinary(), "run", "-relay", relay.url(), "-config", disk, "-target", target.address()},
       Act::session},
      {"the history's move to .old",
       agentFiles,
       agentSeeds,
       HistoryText((1 << 20) + 100),
       "sessions.jsonl",
       {AgentBinary(), "run", "-relay", relay.url(), "-config", disk, "-target", target.address()},
       Act::session,
       "1200k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string seeds = dir.file(std::string("seed-") + c.file);
    std::filesystem::remove_all(seeds);
    ASSERT_TRUE(std::filesystem::create_directory(seeds));
    for (const auto& n : c.seeds) std::filesystem::copy_file(c.from + "/" + n, seeds + "/" + n);
    if (!c.history.empty()) {
      ASSERT_FALSE(base::WriteFileAtomic(seeds + "/sessions.jsonl", c.history, 0600));
    }
    std::map<std::string, std::string> before;
    for (const auto& n : NamesOn(seeds)) before[n] = ReadText(seeds + "/" + n);
    std::vector<std::string> cmd = c.cmd;
    if (cmd[1] == "client") {  // a fresh invite of the computer off the disk
      ASSERT_TRUE(host->WriteStdin("\n"));
      const std::string uri = NthInvite(*host, Invites(host->Out()).size() + 1);
      ASSERT_FALSE(uri.empty()) << host->Out();
      cmd.push_back(uri);
    }

    std::vector<std::string> left;  // the names on the disk after the save
    std::map<std::string, std::string> after;
    std::string err, status;
    if (c.act == Act::ends) {
      const std::string out = dir.file(std::string("out-") + c.file);
      FullDisk d = FullDisk::Run(disk, c.size, seeds, out, cmd, c.env);
      if (!d.skip().empty()) GTEST_SKIP() << d.skip();
      err = d.proc().Err();
      ASSERT_EQ(d.failure(), "") << err;
      std::vector<std::string> lines = Lines(ReadText(out));
      ASSERT_FALSE(lines.empty()) << err;
      status = lines[0];
      EXPECT_EQ(status, "status 1") << err;
      if (cmd[1] == "client") {
        EXPECT_TRUE(host->WaitErr("paired with ", 10s)) << "the computer saved its side\n" << host->Err();
      }
      left = NamesOn(out + ".d");
      for (const auto& n : left) after[n] = ReadText(out + ".d/" + n);
    } else {
      FullDisk d = FullDisk::Start(disk, c.size, seeds, cmd, c.env);
      if (!d.skip().empty()) GTEST_SKIP() << d.skip();
      Process& agent = d.proc();
      if (!agent.WaitErr("online as " + (*id)->ID(), 20s)) {
        if (d.Skipped()) GTEST_SKIP() << d.skip();
        FAIL() << agent.Err();
      }
      base::Context ctx = base::Context::Background().child();
      const std::size_t from = agent.Err().size();
      if (c.act == Act::pairs) {
        const std::string uri = NthInvite(agent, 1);
        ASSERT_FALSE(uri.empty()) << agent.Out();
        auto inv = pairing::ParseURI(uri);
        ASSERT_TRUE(inv) << uri;
        auto res = NewClient(relay.url(), labToken).PairBlocking(ctx, *inv, "Newcomer");
        ASSERT_TRUE(res.err) << "a pairing the agent could not save";
        status = "the phone: " + res.err.Message();
        auto line = agent.ErrLine("pairing: cannot save the device: ", 10s, from);
        ASSERT_TRUE(line) << agent.Err().substr(from);
        err = *line + "\n";
      } else {
        auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
        ASSERT_TRUE(remote) << remote.error().Message() << "\n" << agent.Err();
        {
          auto v = Viewer::Start(ctx, *remote);
          ASSERT_TRUE(v);
          EXPECT_TRUE(Echoes(*v));
        }
        auto line = agent.ErrLine("session history: ", 10s, from);
        ASSERT_TRUE(line) << agent.Err().substr(from);
        err = *line + "\n";
        status = "the agent logs it";
      }
      left = NamesOn(d.view());
      for (const auto& n : left) after[n] = ReadText(d.view() + "/" + n);
      // The agent goes on serving the phones it has.
      auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
      ASSERT_TRUE(remote) << remote.error().Message() << "\n" << agent.Err();
      {
        auto v = Viewer::Start(ctx, *remote);
        ASSERT_TRUE(v);
        EXPECT_TRUE(Echoes(*v)) << "the agent serves on after the failed save";
      }
      agent.Signal(SIGINT);
      EXPECT_EQ(agent.Wait(20s), 0) << agent.Err();
    }
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    // Nothing left beside the old files, each byte for byte (the history
    // that was due to move is in its .old).
    std::map<std::string, std::string> want = before;
    if (std::string(c.what) == "the history's move to .old") {
      want["sessions.jsonl.old"] = want["sessions.jsonl"];
      want.erase("sessions.jsonl");
    }
    std::vector<std::string> names;
    for (const auto& [n, t] : want) names.push_back(n);
    EXPECT_EQ(left, names) << "what is on the disk after the failed save";
    for (const auto& [n, t] : want) {
      EXPECT_TRUE(after[n] == t) << n << " changed";
    }
    std::printf("%s on a full disk: %s, %s\n", c.what, status.c_str(), ErrorMessage(err).c_str());
  }
}

// A target in a process of its own: accepts one connection and sends it
// bytes until it is killed.
const char targetScript[] =
    "import socket\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen(1)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "c, _ = s.accept()\n"
    "b = b'x' * 65536\n"
    "while True:\n"
    "    c.sendall(b)\n";

TEST(Faults, ASessionCutMidTransferEndsOnBothSidesWithAReason) {
  enum class Cut { relay, target };
  for (Cut cut : {Cut::relay, Cut::target}) {
    SCOPED_TRACE(cut == Cut::relay ? "the relay killed" : "the target killed");
    std::unique_ptr<Process> child;
    LabServer lab;
    std::string target = lab.address();
    if (cut == Cut::target) {
      if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
      child = std::make_unique<Process>(FindProgram("python3"), std::vector<std::string>{"-c", targetScript});
      ASSERT_TRUE(child->WaitOut("\n", 10s)) << child->Err();
      target = "127.0.0.1:" + Lines(child->Out())[0];
    }
    TempDir dir;
    auto id = identity::LoadOrCreate(dir.file("identity.pem"));
    ASSERT_TRUE(id) << id.error().Message();
    RelayProcess relay({"-token", labToken});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    auto agent = StartAgent(relay.url(), dir.path(), target);
    ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
    client::Client phone = NewClient(relay.url(), labToken);
    ASSERT_FALSE(AddDevice(dir.path(), phone, "Phone"));
    base::Context ctx = base::Context::Background().child();
    auto remote = phone.OpenBlocking(ctx, (*id)->PublicKey());
    ASSERT_TRUE(remote) << remote.error().Message();
    auto v = Viewer::Start(ctx, *remote);
    ASSERT_TRUE(v);
    // A transfer under way (a stream of 1 GiB from the lab's target, or the
    // other target's bytes), of which the first MiB has come through.
    if (cut == Cut::relay) {
      ASSERT_TRUE(WriteAll(v->fd(), bench::streamHeader(std::int64_t(1) << 30, 7)));
    } else {
      // Input the target has not read when it dies (its end is then a
      // reset; a killed process with nothing unread closes as if done).
      ASSERT_TRUE(WriteAll(v->fd(), "input"));
    }
    std::string got(1 << 20, '\0');
    ASSERT_TRUE(ReadFull(v->fd(), got.data(), got.size()));

    const std::size_t from = agent->Err().size();
    if (cut == Cut::relay) {
      relay.proc().Signal(SIGKILL);
      ASSERT_EQ(relay.proc().Wait(10s), 128 + SIGKILL);
    } else {
      child->Signal(SIGKILL);
      ASSERT_EQ(child->Wait(10s), 128 + SIGKILL);
    }
    // The client's end: its socket comes to its end (the target's death
    // reaches it as an end of data), and once the client closes its side
    // too the pipe is over.
    std::string rest;
    EXPECT_TRUE(ReadToEnd(v->fd(), rest, std::size_t(256) << 20));
    ShutWrite(v->fd());
    auto r = v->Finish(20s);
    if (cut == Cut::relay) {
      EXPECT_TRUE(r.err) << "the session's relay connection died";
      // The target's connection closes with the session.
      EXPECT_TRUE(lab.WaitDone(1, 20s)) << "the target's connection is still open";
    }
    auto line = agent->ErrLine(": Phone ended after ", 20s, from);
    ASSERT_TRUE(line) << agent->Err().substr(from);
    EXPECT_EQ(line->find("closed normally"), std::string::npos) << *line;
    std::printf("%s: %s\n", cut == Cut::relay ? "relay killed mid-transfer" : "target killed mid-session",
                ErrorMessage(*line + "\n").c_str());
    // The agent carries on: online, and serving again once the relay is
    // back (the first case) or at once (the second).
    if (cut == Cut::target) {
      auto again = phone.OpenBlocking(ctx, (*id)->PublicKey());
      EXPECT_FALSE(again) << "a session to a dead target";
    }
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Err();
  }
}

}  // namespace
}  // namespace kestrun::integration
