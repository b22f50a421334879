// The files the programs keep in a configuration directory, from the
// outside: what `run` and `client` refuse at start (a directory or files
// another user could change, a key others could read, files that are not
// regular files), a second user planting their own device file, a FIFO
// planted at the device store's old temporary name, and the modes of what
// the agent writes under a umask that takes nothing away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_lab.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "testing/fifo.hpp"

namespace kestrun::integration {
namespace {

namespace fs = std::filesystem;

// A user the tests give files to, and run commands as.
constexpr uid_t otherUser = 65534;

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Runs `program` (the agent when empty) with `args` to its end, killed
// after 30 seconds.
Ran Command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            std::string program = "") {
  Process p(program.empty() ? AgentBinary() : program, args, env);
  p.CloseStdin();
  if (!p.started()) return {std::nullopt, "", p.startError()};
  auto status = p.Wait(30s);
  return {status, p.Out(), p.Err()};
}

// What is in `dir`, with each entry's owner and mode: a start that is
// refused must leave it as it was.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                  std::to_string(st.st_mode & 07777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
void Chown(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void Key(const std::string& dir) {
  auto id = identity::LoadOrCreate(dir + "/identity.pem");
  ASSERT_TRUE(id) << id.error().Message();
}

void Devices(const std::string& dir) {
  pairing::Store store(dir + "/devices.json");
  ASSERT_FALSE(store.Add({"Pixel", base::Bytes{1, 2, 3}, base::NowLocal()}));
}

// `kestrun-agent run` (or `client`) with a configuration directory that is
// private, or that another user could change: refused at start, naming the
// file, its mode and what to do, and nothing in the directory is touched.
TEST(ConfigDir, StartRefusesWhatAnotherUserCouldChangeOrRead) {
  const bool root = ::geteuid() == 0;
  const std::string other = std::to_string(otherUser);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setUp;
    std::string file;     // named in the error, in the directory ("" for the directory itself)
    std::string problem;  // after "PATH: "; empty when the start is accepted
    bool needsRoot = false;
    const char* command = "run";
  };
  const Case cases[] = {
      {"private directory, key and devices", [](const std::string& d) { Key(d); Devices(d); }, "", ""},
      {"directory and devices others may read",
       [](const std::string& d) {
         Key(d);
         Devices(d);
         Chmod(d, 0755);
         Chmod(d + "/devices.json", 0644);
       },
       "", ""},
      {"directory anyone may write", [](const std::string& d) { Chmod(d, 0777); }, "",
       "writable by other users (mode 0777); chmod 700 it"},
      {"directory the group may write", [](const std::string& d) { Chmod(d, 0770); }, "",
       "writable by other users (mode 0770); chmod 700 it"},
      {"shared directory with the sticky bit", [](const std::string& d) { Chmod(d, 01777); }, "",
       "writable by other users (mode 1777); chmod 700 it"},
      {"directory of another user", [](const std::string& d) { Chown(d, otherUser); }, "",
       "owned by another user (uid " + other + ", mode 0700); only your own directories are used", true},
      {"key others may read",
       [](const std::string& d) {
         Key(d);
         Chmod(d + "/identity.pem", 0644);
       },
       "identity.pem", "readable by other users (mode 0644); chmod 600 it"},
      {"key of another user",
       [](const std::string& d) {
         Key(d);
         Chown(d + "/identity.pem", otherUser);
       },
       "identity.pem", "owned by another user (uid " + other + ", mode 0600); only your own files are used", true},
      {"key that is a FIFO", [](const std::string& d) { ASSERT_TRUE(testing::MakeFifo(d + "/identity.pem")); },
       "identity.pem", "not a regular file (a FIFO)"},
      {"key that links to a device", [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/identity.pem"); },
       "identity.pem", "not a regular file (a character device)"},
      {"devices of another user",
       [](const std::string& d) {
         Devices(d);
         Chown(d + "/devices.json", otherUser);
       },
       "devices.json", "owned by another user (uid " + other + ", mode 0600); only your own files are used", true},
      {"devices anyone may write",
       [](const std::string& d) {
         Devices(d);
         Chmod(d + "/devices.json", 0666);
       },
       "devices.json", "writable by other users (mode 0666); chmod 600 it"},
      {"devices that are a FIFO", [](const std::string& d) { ASSERT_TRUE(testing::MakeFifo(d + "/devices.json")); },
       "devices.json", "not a regular file (a FIFO)"},
      {"devices that link to a device",
       [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/devices.json"); }, "devices.json",
       "not a regular file (a character device)"},
      {"client directory anyone may write", [](const std::string& d) { Chmod(d, 0777); }, "",
       "writable by other users (mode 0777); chmod 700 it", false, "client"},
      {"client key others may read",
       [](const std::string& d) {
         Key(d);
         Chmod(d + "/identity.pem", 0640);
       },
       "identity.pem", "readable by other users (mode 0640); chmod 600 it", false, "client"},
      {"client pairings that are a FIFO",
       [](const std::string& d) { ASSERT_TRUE(testing::MakeFifo(d + "/pairings.json")); }, "pairings.json",
       "not a regular file (a FIFO)", false, "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::printf("skipped \"%s\": needs root, to give a file to another user\n", c.name);
      continue;
    }
    TempDir dir;
    c.setUp(dir.path());
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = Listing(dir.path());
    std::vector<std::string> args{c.command, "-relay", "ws://127.0.0.1:1", "-config", dir.path()};
    if (std::string(c.command) == "run") args.insert(args.end(), {"-target", "127.0.0.1:1"});
    else args.insert(args.end(), {"-token", "t", "-listen", "127.0.0.1:0"});

    Process p(AgentBinary(), args);
    p.CloseStdin();
    if (c.problem.empty()) {
      EXPECT_TRUE(p.ErrLine("press Enter", 20s)) << p.Err();
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(20s), 0) << p.Err();
      continue;
    }
    EXPECT_EQ(p.Wait(20s), 1) << "the start was not refused:\n" << p.Err();
    const std::string path = c.file.empty() ? dir.path() : dir.file(c.file);
    EXPECT_EQ(ErrorMessage(p.Err()), path + ": " + c.problem);
    EXPECT_EQ(Listing(dir.path()), before) << "a refused start changes nothing";
  }
}

// Without -config the per-user directory under $HOME/.config is checked the
// same way.
TEST(ConfigDir, TheDefaultDirectoryIsCheckedToo) {
  TempDir home;
  const std::string dir = home.file(".config/kestrun-agent");
  fs::create_directories(dir);
  Chmod(dir, 0777);
  Ran r = Command({"run", "-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:1"},
                  {"HOME=" + home.path(), "XDG_CONFIG_HOME"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ErrorMessage(r.err), dir + ": writable by other users (mode 0777); chmod 700 it");
  EXPECT_TRUE(Listing(dir).empty());
}

// A second user moves a device file of their own, naming their own key,
// into a configuration directory anyone may write, and asks for a session:
// the agent does not start, so the desktop never answers them. Tightening
// the directory afterwards is not enough while their file is still there.
TEST(ConfigDir, ADeviceFilePlantedByAnotherUserLetsNoOneIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  const std::string setpriv = Setpriv();
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to act as another user";

  LabServer target;
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  TempDir config;
  auto computer = identity::LoadOrCreate(config.file("identity.pem"));
  ASSERT_TRUE(computer) << computer.error().Message();
  Chmod(config.path(), 0777);

  // The second user's device file, in a directory of theirs.
  TempDir theirs;
  client::Client intruder = NewClient(relay.url(), labToken);
  ASSERT_FALSE(AddDevice(theirs.path(), intruder, "Intruder"));
  Chown(theirs.path(), otherUser);
  Chown(theirs.file("devices.json"), otherUser);
  const std::string id = std::to_string(otherUser);
  Ran moved = Command({"--reuid", id, "--regid", id, "--clear-groups", "mv", theirs.file("devices.json"),
                       config.file("devices.json")},
                      {}, setpriv);
  ASSERT_EQ(moved.status, 0) << moved.err;

  const base::Context ctx = base::Context::Background().child();
  auto attempt = [&](const std::string& problem) {
    auto agent = StartAgent(relay.url(), config.path(), target.address());
    agent->CloseStdin();
    EXPECT_EQ(agent->Wait(20s), 1) << "the agent started:\n" << agent->Err();
    EXPECT_EQ(ErrorMessage(agent->Err()), problem);
    auto session = intruder.OpenBlocking(ctx, (*computer)->PublicKey());
    EXPECT_FALSE(session) << "the second user reached the desktop";
  };
  attempt(config.path() + ": writable by other users (mode 0777); chmod 700 it");
  Chmod(config.path(), 0700);
  attempt(config.file("devices.json") + ": owned by another user (uid " + id +
          ", mode 0600); only your own files are used");
}

// A FIFO at devices.json.tmp, where saves used to write, holds up neither
// the running agent's revoke (which used to wait for a reader inside the
// store's lock, and every session's handshake behind it) nor the command's
// own when no agent runs.
TEST(ConfigFiles, AFifoAtTheOldTemporaryNameHoldsNothingUp) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto phone = lab.NewClient("Pixel");
  auto tablet = lab.NewClient("Tablet");
  ASSERT_EQ(lab.failure(), "");
  ASSERT_TRUE(testing::MakeFifo(lab.dir().file("devices.json.tmp")));

  Ran r = Command({"revoke", "-config", lab.dir().path(), "pixel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Revoked Pixel (", 0), 0u) << r.out;
  auto session = lab.Open(tablet);
  EXPECT_TRUE(session) << session.error().Message();
  Ran listed = Command({"devices", "-config", lab.dir().path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Tablet"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Pixel"), std::string::npos) << listed.out;

  lab.agent().Signal(SIGINT);
  ASSERT_EQ(lab.agent().Wait(20s), 0) << lab.agent().Err();
  r = Command({"revoke", "-config", lab.dir().path(), "tablet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Revoked Tablet (", 0), 0u) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(lab.dir().file("devices.json.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the planted FIFO is left alone";
}

// Every file and directory the agent writes, under a umask of 0: `run`
// makes the directory and the key, a pairing writes devices.json and
// `revoke` writes it again. Each has the mode it is made with, and the
// rewritten file the mode it had.
TEST(ConfigFiles, WhatTheAgentWritesKeepsItsModeWhateverTheUmask) {
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  LabServer target;
  TempDir dir;
  const std::string config = dir.file("config");
  struct OpenUmask {
    mode_t was = ::umask(0);
    ~OpenUmask() { ::umask(was); }
  };
  std::unique_ptr<Process> agent;
  {
    OpenUmask open;
    agent = StartAgent(relay.url(), config, target.address(), {"-pair"});
  }
  ASSERT_TRUE(agent->WaitErr("online as ", 20s)) << agent->Err();
  ASSERT_TRUE(agent->WaitOut("kestrun-pair:1?", 10s)) << agent->Out();
  // The invite line is whole once the blank line after it is there.
  ASSERT_TRUE(agent->WaitOut("\n\n", 10s, *agent->WaitOut("kestrun-pair:1?", 0s))) << agent->Out();
  auto invite = pairing::ParseURI(Invites(agent->Out()).at(0));
  ASSERT_TRUE(invite) << invite.error().Message();
  auto phone = NewClient(relay.url(), labToken);
  base::Context ctx = base::Context::Background().child();
  auto paired = phone.PairBlocking(ctx, *invite, "Desk");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  ASSERT_TRUE(paired.response.OK);

  auto mode = [](const std::string& path) -> unsigned {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 01000;  // 01000: missing
  };
  const std::string devices = config + "/devices.json";
  EXPECT_EQ(mode(config), 0700u);
  EXPECT_EQ(mode(config + "/identity.pem"), 0600u);
  EXPECT_EQ(mode(devices), 0600u);

  Ran revoked;
  {
    OpenUmask open;
    revoked = Command({"revoke", "-config", config, "Desk"});
  }
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  pairing::Store store(devices);
  auto left = store.Devices();
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(mode(devices), 0600u);
  // Nothing else the agent left behind is open to others either.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(config, ec)) {
    EXPECT_EQ(mode(e.path().string()) & 077, 0u) << e.path();
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace kestrun::integration
