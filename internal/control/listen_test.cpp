#include "control/listen.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/files.hpp"

#include "control/address.hpp"
#include "control/client.hpp"
#include "control/socket_owner.hpp"
#include "testing/control.hpp"

namespace kestrun::control {
namespace {
using namespace std::chrono_literals;
using testing::FakeHandler;
using testing::ScopedEnv;
using testing::Served;
using testing::TempDir;

// Configuration directories of 88 and 89 bytes: joined with "agent.sock"
// they make 99 and 100 bytes.
const std::string dir88 = "/Users/ann/Library/Application Support/Kestrun-" + std::string(41, 'x');
// One byte more is enough to change the outcome: in the table below dir88 keeps a socket inside
// itself, while dir89 is sent to a hashed name in the temporary directory.
const std::string dir89 = dir88 + "x";

const std::string uid = std::to_string(::geteuid());

TEST(ControlAddress, PathRule) {
  TempDir tmp;
  // Candidates for XDG_RUNTIME_DIR.
  const std::string run = tmp / "run", open = tmp / "open", file = tmp / "file", other = tmp / "other";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  std::fclose(std::fopen(file.c_str(), "w"));
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  // Names the private directory, but relative to the working directory.
  const std::string relative = std::filesystem::relative(run).string();
  ASSERT_NE(relative.front(), '/');
  const std::string runSlash = run + "//", missing = tmp / "missing";

  const std::string hashed = "kestrun-agent-c9a9cda0b2c5.sock";  // SHA-256 of dir89 begins c9a9cda0b2c5...
  struct Case {
    std::string dir;
    const char* tmpdir;  // nullptr: unset
    const char* xdg;     // nullptr: unset
    std::string want;
  };
  // The system directory byte for byte, and two other spellings of it.
  const std::string sys(systemConfigDir());
  const std::string dotted = sys.substr(0, sys.rfind('/')) + "/." + sys.substr(sys.rfind('/'));
  std::vector<Case> cases = {
      {sys, "/t", run.c_str(), std::string(systemSocketPath())},
      {sys + "/", "/t", nullptr, sys + "/agent.sock"},
      {dotted, "/t", nullptr, sys + "/agent.sock"},
      {"/a//b/./c/../", nullptr, nullptr, "/a/b/agent.sock"},
      {"/../x", nullptr, nullptr, "/x/agent.sock"},
      {"cfg/../../k", nullptr, nullptr, "../k/agent.sock"},
      {"", nullptr, nullptr, "agent.sock"},
      {dir88, "/t", run.c_str(), dir88 + "/agent.sock"},
      // Long before cleaning, short after: the cleaned length counts.
      {"/home/ann" + std::string(60, '/') + "/./././././././././././././././k", nullptr, nullptr, "/home/ann/k/agent.sock"},
      // Long: the runtime directory when it is private, else a directory
      // of the user's in TMPDIR.
      {dir89, "/t", run.c_str(), run + "/" + hashed},
      {dir89, "/t", runSlash.c_str(), run + "/" + hashed},
      {dir89, nullptr, nullptr, "/tmp/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "", "", "/tmp/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "/var/folders/zz/T/", nullptr, "/var/folders/zz/T/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "/t", open.c_str(), "/t/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "/t", file.c_str(), "/t/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "/t", missing.c_str(), "/t/kestrun-agent-" + uid + "/" + hashed},
      {dir89, "/t", relative.c_str(), "/t/kestrun-agent-" + uid + "/" + hashed},
      // The hash is of the text as given, a trailing slash included.
      {dir89 + "/", "/t", nullptr, "/t/kestrun-agent-" + uid + "/kestrun-agent-35a45d031287.sock"},
  };
  if (root) cases.push_back({dir89, "/t", other.c_str(), "/t/kestrun-agent-" + uid + "/" + hashed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " TMPDIR=" + (c.tmpdir ? c.tmpdir : "(unset)") + " XDG_RUNTIME_DIR=" + (c.xdg ? c.xdg : "(unset)"));
    ScopedEnv env("TMPDIR", c.tmpdir);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(Address(c.dir), c.want);
  }
  EXPECT_EQ(daemonAddress(sys), std::optional<std::string>(systemSocketPath()));
  EXPECT_EQ(daemonAddress(sys + "/"), std::nullopt);
}

// Keeps the permission bits and drops the file type. A failed stat gives 0, which equals none of
// the modes expected below, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Agent and command meet at the hashed path of a long configuration
// directory, in a directory of the user's made for it.
TEST(ControlAddress, LongDirectoryMeetsInAPrivateDirectory) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", (tmp / "T").c_str());  // missing: made like any socket directory
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  const std::string addr = Address(dir89);
  ASSERT_EQ(addr, tmp / "T/kestrun-agent-" + uid + "/kestrun-agent-c9a9cda0b2c5.sock");
  const mode_t old = ::umask(0377);  // what the directory gets does not depend on it
  Served s(addr, std::make_shared<FakeHandler>());
  ::umask(old);
  EXPECT_EQ(modeOf(tmp / "T/kestrun-agent-" + uid), 0700u);
  CallResult r = Call(base::Context::Background(), Address(dir89), {"devices", ""});
  EXPECT_FALSE(r.err) << r.err.Message();
}

// Whatever else is found at the name of the directory of long paths is
// left as it is; the agent does not listen there and a command sends
// nothing, both saying why.
TEST(ControlListen, LongPathsDirectoryMustBePrivate) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& dir)> plant;
    std::string why;  // after "control socket directory DIR"
  };
  const std::vector<Case> cases = {
      {"open to others", false, [](const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0700), 0); ASSERT_EQ(::chmod(d.c_str(), 0755), 0); },
       " has mode 0755; it must be 0700"},
      {"group may write", false, [](const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0700), 0); ASSERT_EQ(::chmod(d.c_str(), 01770), 0); },
       " has mode 1770; it must be 0700"},
      {"a link to a private directory", false,
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "-target").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((d + "-target").c_str(), d.c_str()), 0);
       },
       " is a symbolic link"},
      {"a dangling link", false, [](const std::string& d) { ASSERT_EQ(::symlink((d + "-target").c_str(), d.c_str()), 0); },
       " is a symbolic link"},
      {"a FIFO", false, [](const std::string& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, " is not a directory"},
      {"another user's, with their socket in it", true,
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.name);
      continue;
    }
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    const std::string dir = tempSocketDir();
    ASSERT_EQ(dir, tmp / "kestrun-agent-" + uid);
    c.plant(dir);
    const std::string addr = Address(dir89);
    ASSERT_EQ(base::DirOf(addr), dir);
    std::optional<testing::PlantedSocket> planted;
    if (c.needsRoot) {
      planted.emplace(addr, 65534);
      ASSERT_TRUE(planted->ok());
    }
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0);

    auto l = Listen(addr);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(ErrNotPrivate));
    EXPECT_EQ(l.error().Message(), "control socket directory " + dir + c.why);
    CallResult r = Call(base::Context::Background(), addr, {"pair", ""});
    EXPECT_TRUE(r.err.Is(ErrNotPrivate)) << r.err.Message();
    EXPECT_EQ(r.err.Message(), "cannot reach the Kestrun agent: control socket directory " + dir + c.why);

    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(std::filesystem::exists(dir + "-target/kestrun-agent-c9a9cda0b2c5.sock")) << "a socket was made through the link";
    if (planted) {
      EXPECT_EQ(planted->Finish(), "conns=0 bytes=0") << "the planted socket was reached";
    }
  }
}

TEST(ControlListen, SecondListenFailsAndTheFirstKeepsAnswering) {
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  Served first(addr, std::make_shared<FakeHandler>());
  // The inode is kept to tell the original socket file from one bound anew at the same path.
  struct stat before {};
  ASSERT_EQ(::stat(addr.c_str(), &before), 0);

  auto second = Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(second.error().Message(), "another agent is already running with this configuration");

  struct stat after {};
  ASSERT_EQ(::stat(addr.c_str(), &after), 0);
  // An unchanged inode shows that the failed Listen did not unlink and replace the first agent's
  // file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The answer is "{}" because Encode leaves out an empty device list.
  EXPECT_EQ(testing::roundTrip(addr, "{\"op\":\"devices\"}\n").bytes, "{}\n");
}

// Whatever is left at the path by an agent that did not stop cleanly goes.
TEST(ControlListen, LeftoversAreReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> leave;
  };
  // The two leftovers differ in kind: a socket file whose listener is gone, and a file that was
  // never a socket. Neither can be connected to, and bind would fail on both if Listen did not
  // remove them.
  const std::vector<Case> cases = {
      {"socket nobody listens on",
       [](const std::string& path) {
         sockaddr_un sa{};
         sa.sun_family = AF_UNIX;
         // The terminating zero comes from the cleared sockaddr_un, as only the characters of the
         // path are copied.
         std::memcpy(sa.sun_path, path.data(), path.size());
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
         ASSERT_EQ(::listen(fd, 1), 0);
         ::close(fd);  // the file stays, as after SIGKILL
       }},
      {"regular file", [](const std::string& path) { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string addr = dir / "agent.sock";
    c.leave(addr);
    ASSERT_TRUE(std::filesystem::exists(addr));
    // Shows that nobody answers at the leftover before the new agent starts, and that the client
    // reports this as ErrNotRunning.
    EXPECT_TRUE(Call(base::Context::Background(), addr, {"devices", ""}).err.Is(ErrNotRunning));
    Served s(addr, std::make_shared<FakeHandler>());
    EXPECT_EQ(testing::roundTrip(addr, "{\"op\":\"devices\"}\n").bytes, "{}\n");
  }
}

TEST(ControlListen, OtherSocketsAreTheOwnersOnly) {
  TempDir dir;
  // A mode other than 0700 lets the later check notice if Listen had changed a directory that
  // already existed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Two levels are missing, so the creation of parents is tested along with the last directory.
  const std::string addr = dir / "a/b/agent.sock";
  auto l = Listen(addr);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(dir.path()), 0755u) << "an existing directory keeps its mode";
  EXPECT_EQ(modeOf(addr), 0600u);
  l->Close();
  EXPECT_FALSE(std::filesystem::exists(addr)) << "closing removes the socket file";
}

// The system rules, applied to a socket in a test directory.
TEST(ControlListen, SystemSocketBelongsToRootAndAdmins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to root and group 80";
  TempDir dir;
  const std::string addr = dir / "run/agent.sock";
  constexpr gid_t admins = 80;
  auto l = Listen(addr, ListenOptions{.systemSocket = addr, .adminGroup = admins});
  ASSERT_TRUE(l) << l.error().Message();
  struct stat d {}, s {};
  ASSERT_EQ(::stat((dir / "run").c_str(), &d), 0);
  ASSERT_EQ(::stat(addr.c_str(), &s), 0);
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_gid, admins);
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(s.st_gid, admins);
  EXPECT_EQ(s.st_mode & 07777, 0660u);

  // Someone who cannot give the directory away gets the chown error form.
  TempDir other;
  const std::string dir2 = other / "run";
  ASSERT_EQ(::mkdir(dir2.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir2.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  const std::string addr2 = dir2 + "/agent.sock";
  std::string msg = testing::runAs(65534, [&] {
    auto r = Listen(addr2, ListenOptions{.systemSocket = addr2});
    return r ? std::string("listened") : r.error().Message();
  });
  EXPECT_EQ(msg, "chown " + dir2 + ": Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(addr2)) << "a failed Listen leaves no socket";
}

}  // namespace
}  // namespace kestrun::control
