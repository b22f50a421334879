// The control socket of `kestrun-agent run` and the commands that use it
// (pair, status, devices, revoke), all through the built program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "base/format.hpp"
#include "control/address.hpp"
#include "control/client.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "transport/tls.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Runs the program (or `wrapper` followed by the program) to its end.
Ran Command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  std::string path = AgentBinary();
  if (!wrapper.empty()) {
    path = wrapper[0];
    argv.erase(argv.begin());
    argv.push_back(AgentBinary());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(path, argv, env);
  if (!p.started()) return {std::nullopt, "", p.startError()};
  auto status = p.Wait(30s);
  return {status, p.Out(), p.Err()};
}

// Seeds dir/devices.json with phones of these names, paired at `at`.
std::vector<pairing::Device> Seed(const std::string& dir, const std::vector<std::string>& names,
                                  std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
  pairing::Store store(dir + "/devices.json");
  std::vector<pairing::Device> out;
  for (const auto& n : names) {
    pairing::Device d;
    d.Name = n;
    auto id = identity::Generate();
    EXPECT_TRUE(id);
    if (id) d.Key = (*id)->PublicKey();
    d.Paired = {at, 0};
    EXPECT_FALSE(store.Add(d));
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> StoredNames(const std::string& dir) {
  pairing::Store store(dir + "/devices.json");
  auto list = store.Devices();
  EXPECT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  if (list)
    for (const auto& d : *list) names.push_back(d.Name);
  return names;
}

// Waits for the end of a viewer's local socket (the session's end) for at
// most `limit`; the moment it came.
std::optional<Clock::time_point> WaitEnd(int fd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buf[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Clock::now();
  }
  return std::nullopt;
}

// One echo through a viewer; the first one picks the target's echo mode.
bool Echoes(int fd, bool first = false) {
  if (!WriteAll(fd, first ? bench::header('e') + "ping" : "ping")) return false;
  char buf[4];
  return ReadFull(fd, buf, 4) && std::string(buf, 4) == "ping";
}

TEST(Control, RevokeEndsThePhonesLiveSessionsAndItsNextOpenIsRefused) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto phone = lab.NewClient("Pixel");
  auto other = lab.NewClient("iPhone of Ann");
  ASSERT_EQ(lab.failure(), "");
  auto s1 = lab.Open(phone);
  auto s2 = lab.Open(phone);
  auto kept = lab.Open(other);
  ASSERT_TRUE(s1 && s2 && kept);
  for (auto* v : {&s1, &s2, &kept}) ASSERT_TRUE(Echoes((**v)->fd(), true));

  std::optional<Clock::time_point> end1, end2;
  std::thread w1([&] { end1 = WaitEnd((*s1)->fd(), 20s); });
  std::thread w2([&] { end2 = WaitEnd((*s2)->fd(), 20s); });
  Ran r = Command({"revoke", "-config", lab.dir().path(), "pixel"});
  const auto done = Clock::now();
  w1.join();
  w2.join();

  const std::string fp = identity::Fingerprint(phone.Identity->PublicKey());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked Pixel (" + fp + "). It can no longer connect, and any session it had open was ended.\n");
  ASSERT_TRUE(end1 && end2) << "a revoked session stayed open";
  // The sessions end before the answer is sent, so normally before the
  // command is even seen to end; the bound leaves room for a loaded machine.
  auto late = std::max(*end1, *end2) - done;
  EXPECT_LT(late, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
  std::printf("sessions ended %lld µs after the revoke command ended (negative: before)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));

  auto line = lab.agent().ErrLine("revoked \"Pixel\"", 10s);
  ASSERT_TRUE(line) << lab.agent().Err();
  EXPECT_NE(line->find("revoked \"Pixel\" (" + fp + "), ending 2 open session(s)"), std::string::npos) << *line;
  EXPECT_TRUE(Echoes((*kept)->fd())) << "another phone's session was ended too";

  auto again = phone.OpenBlocking(lab.ctx, lab.agentKey());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(transport::ErrNotPaired)) << again.error().Message();
}

TEST(Control, RevokeArgumentsAndMatchesWithAndWithoutTheAgent) {
  const std::string usage = "usage: kestrun-agent revoke NAME|FINGERPRINT";
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "agent running" : "agent stopped");
    std::unique_ptr<AgentLab> lab;
    TempDir own;
    std::string dir = own.path();
    if (running) {
      lab = std::make_unique<AgentLab>();
      ASSERT_EQ(lab->failure(), "");
      dir = lab->dir().path();
    }
    auto seeded = Seed(dir, {"Pixel", "iPhone of Ann", "pixel"});
    const std::vector<std::string> all{"Pixel", "iPhone of Ann", "pixel"};
    const std::string revoked = "). It can no longer connect, and any session it had open was ended.\n";
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out, error;
      std::vector<std::string> left;
    } cases[] = {
        {{}, 1, "", usage, all},
        {{"-config", dir, "Pixel", "iPhone of Ann"}, 1, "", usage, all},
        // Flags come first: -config after the name is a second and third argument.
        {{"Pixel", "-config", dir}, 1, "", usage, all},
        {{"-config", dir, "Pix"}, 1, "", "no paired phone matches \"Pix\" (see kestrun-agent devices)", all},
        {{"-config", dir, "PIXEL"}, 0,
         "Revoked Pixel (" + seeded[0].Fingerprint() + revoked + "Revoked pixel (" + seeded[2].Fingerprint() + revoked,
         "", {"iPhone of Ann"}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args{"revoke"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // HOME points at an empty directory, so the default -config finds nothing.
      Ran r = Command(args, {"HOME=" + own.path(), "XDG_CONFIG_HOME"});
      const std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      if (!c.error.empty()) {
        EXPECT_EQ(ErrorMessage(r.err), c.error) << what;
      }
      EXPECT_EQ(StoredNames(dir), c.left) << what;
    }
    if (running) {
      // The removal went through the agent, which logged it. Its lines
      // reach this process through a reader of its own: wait for both.
      auto first = lab->agent().WaitErr("revoked ", 10s);
      EXPECT_TRUE(first && lab->agent().WaitErr("revoked ", 10s, *first + 1)) << lab->agent().Err();
      EXPECT_EQ(CountLines(lab->agent().Err(), "revoked "), 2u) << lab->agent().Err();
    }
  }
}

TEST(Control, DevicesTableInLocalTimeWithAndWithoutTheAgent) {
  // A fixed zone without tzdata: 03:35 UTC is 09:05 here.
  const std::string tz = "TZ=XST-5:30";
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741318500));  // 2025-03-07T03:35:00Z
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "agent running" : "agent stopped");
    std::unique_ptr<AgentLab> lab;
    TempDir own;
    std::string dir = own.path();
    if (running) {
      lab = std::make_unique<AgentLab>();
      ASSERT_EQ(lab->failure(), "");
      dir = lab->dir().path();
    }
    Ran none = Command({"devices", "-config", dir}, {tz});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No phones paired. Pair one with: kestrun-agent run -pair\n");

    // Seven characters in eleven bytes.
    auto d = Seed(dir, {"Pixel", "iPhone of Ann", "Zo\u00eb\u2019s \U0001F4F1"}, at);
    Ran r = Command({"devices", "-config", dir}, {tz});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string when = "2025-03-07 09:05";
    EXPECT_EQ(r.out, "NAME           FINGERPRINT  PAIRED\n"
                     "Pixel          " + d[0].Fingerprint() + "     " + when + "\n" +
                     "iPhone of Ann  " + d[1].Fingerprint() + "     " + when + "\n" +
                     "Zo\u00eb\u2019s \U0001F4F1        " + d[2].Fingerprint() + "     " + when + "\n");
  }
}

TEST(Control, OneAgentPerConfigurationAndNoSocketLeftAfterAStop) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string dir = lab.dir().path();
  const std::string sock = control::Address(dir);
  EXPECT_EQ(sock, dir + "/agent.sock");

  auto second = StartAgent(lab.relay().url(), dir, lab.targetAddress());
  second->CloseStdin();
  EXPECT_EQ(second->Wait(30s), 1) << second->Err();
  EXPECT_NE(second->Err().find(" another agent is already running with this configuration\n"), std::string::npos)
      << second->Err();
  Ran st = Command({"status", "-config", dir});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(st.out.rfind("online: true\n", 0), 0u) << st.out;

  // Killed: the socket file stays, and the next start clears it.
  lab.agent().Signal(SIGKILL);
  ASSERT_TRUE(lab.agent().Wait(30s));
  ASSERT_TRUE(std::filesystem::exists(sock));
  EXPECT_EQ(ErrorMessage(Command({"status", "-config", dir}).err), "the Kestrun agent is not running");

  auto next = StartAgent(lab.relay().url(), dir, lab.targetAddress());
  ASSERT_TRUE(next->WaitErr("online as " + lab.agentID(), 20s)) << next->Err();
  st = Command({"status", "-config", dir});
  EXPECT_EQ(st.status, 0) << st.err;

  // A normal stop removes it.
  next->Signal(SIGINT);
  EXPECT_EQ(next->Wait(30s), 0) << next->Err();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(next->Err().find("control channel stopped"), std::string::npos) << next->Err();
}

TEST(Control, StatusShowsTheSetupAndFollowsTheRelay) {
  struct Case {
    bool noTarget;
    std::string setup;
  } cases[] = {{false, ""}, {true, "screen-sharing-off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noTarget ? "nothing on the target" : "target answers");
    AgentLabOptions opts;
    opts.noTarget = c.noTarget;
    AgentLab lab(opts);
    ASSERT_EQ(lab.failure(), "");
    const std::string dir = lab.dir().path();
    Ran r = Command({"status", "-config", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // The ephemeral ports are not in 5900-5999.
    EXPECT_EQ(r.out, "online: true\nname: Test Mac\ntarget: " + lab.targetAddress() + "\nproto: rdp\nsetup: " + c.setup + "\n");

    if (c.noTarget) continue;
    // The relay goes away: online turns false, everything else stays.
    lab.relay().proc().Signal(SIGKILL);
    ASSERT_TRUE(lab.relay().proc().Wait(30s));
    std::string out;
    for (int i = 0; i < 100 && out.rfind("online: false\n", 0) != 0; ++i) {
      out = Command({"status", "-config", dir}).out;
      if (out.rfind("online: false\n", 0) != 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(out, "online: false\nname: Test Mac\ntarget: " + lab.targetAddress() + "\nproto: rdp\nsetup: \n");
    auto raw = control::Call(lab.ctx, control::Address(dir), {.Op = "status", .Device = ""});
    ASSERT_FALSE(raw.err) << raw.err.Message();
    ASSERT_TRUE(raw.response.Status);
    EXPECT_EQ(raw.response.Status->ID, lab.agentID());
    EXPECT_EQ(raw.response.Status->Relay, lab.relay().url());
    EXPECT_EQ(raw.response.Status->Name, "Test Mac");
  }
}

TEST(Control, PairThroughTheRunningAgent) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  Ran r = Command({"pair", "-config", lab.dir().path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The caption, the QR block (light quiet zone first, dark half-line
  // last, all lines as wide) and the URI.
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Scan with the phone's camera, or in Kestrun with Pair a Computer (valid 5 minutes, one phone):");
  std::size_t end = 2;
  while (end < lines.size() && !lines[end].empty()) ++end;
  ASSERT_GT(end, 4u);
  EXPECT_EQ(lines[2].find_first_not_of("\u2588"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[end - 1].find_first_not_of("\u2580"), std::string::npos) << lines[end - 1];
  ASSERT_EQ(lines.size(), end + 4) << r.out;  // the URI, then a blank line
  EXPECT_EQ(lines[end + 3], "");
  EXPECT_EQ(lines[end + 1], "Or pair a desktop client with:");
  ASSERT_EQ(lines[end + 2].rfind("  kestrun-pair:1?", 0), 0u) << lines[end + 2];

  auto inv = pairing::ParseURI(lines[end + 2].substr(2));
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->AgentKey, lab.agentKey());
  EXPECT_TRUE(lab.agent().ErrLine("pairing code shown (valid 5m0s)", 10s)) << lab.agent().Err();

  auto phone = NewClient(lab.relay().url(), labToken);
  auto paired = phone.PairBlocking(lab.ctx, *inv, "Desk");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  EXPECT_TRUE(paired.response.OK);
  EXPECT_EQ(StoredNames(lab.dir().path()), std::vector<std::string>{"Desk"});
}

// setpriv's path, or "" when it is not installed.
TEST(Control, OnlyTheAdministratorsGroupMayUseTheSystemSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives the socket root's and group 80's ownership";
  const std::string setpriv = Setpriv();
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to run a command as another user";

  // The system rules in a test directory: a directory root:80 0750 holding
  // the socket root:80 0660, below directories anyone may pass.
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string dir = base.file("Kestrun");
  auto agent = StartAgent("ws://127.0.0.1:" + std::to_string(UnusedPort()), dir, "127.0.0.1:1");
  agent->CloseStdin();
  ASSERT_TRUE(agent->WaitErr("press Enter", 20s)) << agent->Err();
  const std::string sock = control::Address(dir);
  // The socket file is there from the agent's bind on, but the agent gives
  // it its own mode after that: only once it answers are the owners and
  // modes below the last word.
  auto ask = [&] { return control::Call(base::Context::Background(), sock, {.Op = "status", .Device = ""}).err; };
  base::Error answer = ask();
  for (int i = 0; i < 200 && answer; ++i) {
    std::this_thread::sleep_for(50ms);
    answer = ask();
  }
  ASSERT_FALSE(answer) << answer.Message() << "\n" << agent->Err();
  ASSERT_EQ(::chown(dir.c_str(), 0, 80), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chown(sock.c_str(), 0, 80), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0660), 0);
  Seed(dir, {"Pixel"});

  const std::vector<std::string> nobody{setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  const std::vector<std::string> admin{setpriv, "--reuid", "65534", "--regid", "80", "--clear-groups"};
  const std::string refused = "only an administrator can pair or remove phones on this Mac";
  struct Case {
    std::vector<std::string> as, args;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {nobody, {"pair"}, 1, refused},
      {nobody, {"status"}, 1, refused},
      // No fallback to the file either.
      {nobody, {"devices"}, 1, refused},
      {nobody, {"revoke"}, 1, refused},
      // The group is what lets one in.
      {admin, {"pair"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.args[0], "-config", dir};
    if (c.args[0] == "revoke") args.push_back("Pixel");
    Ran r = Command(args, {"HOME=/nonexistent"}, c.as);
    const std::string what = c.as[4] + " " + c.args[0];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.error.empty()) {
      EXPECT_NE(r.out.find("kestrun-pair:1?"), std::string::npos) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(ErrorMessage(r.err), c.error) << what;
      EXPECT_EQ(r.out, "") << what;  // no QR code, no table
    }
  }
  EXPECT_EQ(StoredNames(dir), std::vector<std::string>{"Pixel"});
}

// A configuration directory whose socket path would be 100 bytes or more.
std::string LongConfigDir(const TempDir& base) {
  const std::string dir = base.file(std::string(100, 'c'));
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  return dir;
}

// The one entry of `dir` ("" when there is not exactly one).
std::string OnlyEntry(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names.size() == 1 ? names[0] : "";
}

// The commands reach an agent whose socket went to the directory of long
// paths, found by the same rule with the same environment.
TEST(Control, CommandsReachAnAgentWithALongConfigurationPath) {
  const std::string uid = std::to_string(::geteuid());
  for (bool runtimeDir : {false, true}) {
    SCOPED_TRACE(runtimeDir ? "XDG_RUNTIME_DIR" : "TMPDIR");
    TempDir base;
    const std::string dir = LongConfigDir(base);
    const std::string run = base.file("run"), tmp = base.file("T");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    const std::vector<std::string> env{"TMPDIR=" + tmp, runtimeDir ? "XDG_RUNTIME_DIR=" + run : "XDG_RUNTIME_DIR"};
    const std::string sockDir = runtimeDir ? run : tmp + "/kestrun-agent-" + uid;

    auto agent = StartAgent("ws://127.0.0.1:" + std::to_string(UnusedPort()), dir, "127.0.0.1:1", {}, env);
    agent->CloseStdin();
    ASSERT_TRUE(agent->WaitErr("press Enter", 20s)) << agent->Err();
    std::string name;
    for (int i = 0; i < 200 && name.empty(); ++i) {
      name = OnlyEntry(sockDir);
      if (name.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(name.size(), std::string("kestrun-agent-0123456789ab.sock").size()) << name << "\n" << agent->Err();
    EXPECT_EQ(name.rfind("kestrun-agent-", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(::stat(sockDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(runtimeDir ? tmp : run + "/" + name)) << "the other place was used too";

    Ran st1 = Command({"status", "-config", dir}, env);
    EXPECT_EQ(st1.status, 0) << st1.err;
    EXPECT_EQ(st1.out.rfind("online: false\nname: Test Mac\n", 0), 0u) << st1.out;
    Ran pair = Command({"pair", "-config", dir}, env);
    EXPECT_EQ(pair.status, 0) << pair.err;
    EXPECT_NE(pair.out.find("kestrun-pair:1?"), std::string::npos) << pair.out;
    EXPECT_TRUE(agent->ErrLine("pairing code shown", 10s)) << agent->Err();
    // Another environment is another place: no agent there.
    Ran elsewhere = Command({"status", "-config", dir}, {"TMPDIR=" + base.file("U"), "XDG_RUNTIME_DIR"});
    EXPECT_EQ(ErrorMessage(elsewhere.err), "the Kestrun agent is not running");

    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(30s), 0) << agent->Err();
    EXPECT_EQ(OnlyEntry(sockDir), "") << "the socket stayed after a normal stop";
  }
}

// Whatever another user (or a wrong mode) left where the directory of long
// paths goes: the agent stays up and online without its control channel and
// says why; the commands say the same and reach nobody.
TEST(Control, APlantedSocketDirectoryLeavesTheAgentRunningWithoutItsControlChannel) {
  const std::string setpriv = Setpriv();
  const bool asOther = ::geteuid() == 0 && !setpriv.empty();
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    bool needsOtherUser;
    std::vector<std::string> plant;  // a command run as uid 65534, or as the test's user; PATH is the directory's name
    std::string why;
  } cases[] = {
      {"another user's directory", true, {"/bin/mkdir", "-m", "0777", "PATH"}, " belongs to another user (uid 65534)"},
      {"another user's link to their directory", true, {"/bin/ln", "-s", "ELSEWHERE", "PATH"}, " is a symbolic link"},
      {"the user's own directory open to others", false, {"/bin/mkdir", "-m", "0755", "PATH"}, " has mode 0755; it must be 0700"},
  };
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsOtherUser && !asOther) {
      std::printf("skipped (needs root and setpriv): %s\n", c.name);
      continue;
    }
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);  // a shared TMPDIR
    const std::string dir = LongConfigDir(base);
    auto id = identity::LoadOrCreate(dir + "/identity.pem");
    ASSERT_TRUE(id) << id.error().Message();
    const std::string sockDir = base.file("kestrun-agent-" + uid), elsewhere = base.file("theirs");
    std::vector<std::string> plant;
    for (std::string a : c.plant) plant.push_back(a == "PATH" ? sockDir : a == "ELSEWHERE" ? elsewhere : a);
    std::vector<std::string> as;
    if (c.needsOtherUser) as = {setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    if (c.plant[2] == "ELSEWHERE") {
      std::vector<std::string> mk = as;
      for (std::string a : {"/bin/mkdir", "-m", "0777", elsewhere.c_str()}) mk.push_back(a);
      Process theirs(mk[0], std::vector<std::string>(mk.begin() + 1, mk.end()));
      ASSERT_EQ(theirs.Wait(30s), 0) << theirs.Err();
    }
    as.insert(as.end(), plant.begin(), plant.end());
    Process planter(as[0], std::vector<std::string>(as.begin() + 1, as.end()));
    ASSERT_EQ(planter.Wait(30s), 0) << planter.Err();
    struct stat before {};
    ASSERT_EQ(::lstat(sockDir.c_str(), &before), 0);

    const std::vector<std::string> env{"TMPDIR=" + base.path(), "XDG_RUNTIME_DIR"};
    auto agent = StartAgent(relay.url(), dir, "127.0.0.1:1", {}, env);
    agent->CloseStdin();
    ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
    const std::string why = "control socket directory " + sockDir + c.why;
    auto line = agent->ErrLine("control channel not started", 1s);
    ASSERT_TRUE(line) << agent->Err();
    EXPECT_NE(line->find(" control channel not started (pairing from this computer won't work): " + why), std::string::npos)
        << *line;

    Ran st = Command({"status", "-config", dir}, env);
    EXPECT_EQ(st.status, 1) << st.err;
    EXPECT_EQ(ErrorMessage(st.err), "cannot reach the Kestrun agent: " + why);

    struct stat after {};
    ASSERT_EQ(::lstat(sockDir.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(OnlyEntry(S_ISLNK(before.st_mode) ? elsewhere : sockDir), "") << "something was made in it";

    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(30s), 0) << agent->Err();
  }
}

}  // namespace
}  // namespace kestrun::integration
