/*
 * Checks the choice of socket path and the behaviour of Listen against real sockets and files in
 * temporary directories. The address tests compare computed paths with a table and then let a
 * served agent and a client meet at one of them. The listen tests start from a state on disk, such
 * as a running agent, a leftover file or a missing directory, call Listen directly or through
 * Served, and then look at the answers, inodes, owners and modes. The system socket test needs
 * root and is skipped otherwise.
 */
#include "control/listen.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

// The expected paths depend on both the directory text and TMPDIR, so each row sets the two
// together.
TEST(ControlAddress, PathRule) {
  struct Case {
    std::string dir;
    const char* tmpdir;  // nullptr: unset
    std::string want;
  };
  // The first three rows show that only the exact text of the system directory selects the system
  // socket. A trailing slash or a "." part names the same directory but gives a path inside it.
  const std::vector<Case> cases = {
      {"/Library/Application Support/Kestrun", "/t", "/var/run/kestrun-agent/agent.sock"},
      {"/Library/Application Support/Kestrun/", "/t", "/Library/Application Support/Kestrun/agent.sock"},
      {"/Library/Application Support/./Kestrun", "/t", "/Library/Application Support/Kestrun/agent.sock"},
      {"/a//b/./c/../", nullptr, "/a/b/agent.sock"},
      {"/../x", nullptr, "/x/agent.sock"},
      {"cfg/../../k", nullptr, "../k/agent.sock"},
      {"", nullptr, "agent.sock"},
      {dir88, "/t", dir88 + "/agent.sock"},
      // Long before cleaning, short after: the cleaned length counts.
      {"/home/ann" + std::string(60, '/') + "/./././././././././././././././k", nullptr, "/home/ann/k/agent.sock"},
      // SHA-256 of dir89 begins c9a9cda0b2c5...
      {dir89, nullptr, "/tmp/kestrun-agent-c9a9cda0b2c5.sock"},
      {dir89, "", "/tmp/kestrun-agent-c9a9cda0b2c5.sock"},
      {dir89, "/var/folders/zz/T/", "/var/folders/zz/T/kestrun-agent-c9a9cda0b2c5.sock"},
      // The hash is of the text as given, a trailing slash included.
      {dir89 + "/", "/t", "/t/kestrun-agent-" + std::string("35a45d031287") + ".sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " TMPDIR=" + (c.tmpdir ? c.tmpdir : "(unset)"));
    // Set before Address is called, as the hashed rows depend on it. An empty TMPDIR is expected
    // to act like an unset one: both give /tmp.
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(Address(c.dir), c.want);
  }
  EXPECT_EQ(daemonAddress("/Library/Application Support/Kestrun"), std::optional<std::string>(systemSocketPath));
  EXPECT_EQ(daemonAddress("/Library/Application Support/Kestrun/"), std::nullopt);
}

// Agent and command meet at the hashed path of a long configuration directory.
TEST(ControlAddress, LongDirectoryMeetsInTmpdir) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  const std::string addr = Address(dir89);
  // Stops the test before anything is served at a path outside the temporary directory.
  ASSERT_EQ(addr, tmp.path() + "/kestrun-agent-c9a9cda0b2c5.sock");
  Served s(addr, std::make_shared<FakeHandler>());
  // The address is computed again from the directory instead of reusing addr, so both sides reach
  // the meeting point on their own.
  CallResult r = Call(base::Context::Background(), Address(dir89), {"devices", ""});
  EXPECT_FALSE(r.err) << r.err.Message();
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

// Keeps the permission bits and drops the file type. A failed stat gives 0, which equals none of
// the modes expected below, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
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
  // Naming addr as the system socket makes the comparison in Listen true, while adminGroup keeps
  // its default.
  auto l = Listen(addr, ListenOptions{.systemSocket = addr});
  ASSERT_TRUE(l) << l.error().Message();
  struct stat d {}, s {};
  ASSERT_EQ(::stat((dir / "run").c_str(), &d), 0);
  ASSERT_EQ(::stat(addr.c_str(), &s), 0);
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_gid, adminGID);
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(s.st_gid, adminGID);
  EXPECT_EQ(s.st_mode & 07777, 0660u);

  // Someone who cannot give the directory away gets the chown error form.
  TempDir other;
  const std::string dir2 = other / "run";
  ASSERT_EQ(::mkdir(dir2.c_str(), 0700), 0);
  // The directory belongs to the user who will call Listen, so it is found and needs no mkdir, and
  // the first step to fail is giving it to root.
  ASSERT_EQ(::chown(dir2.c_str(), 65534, 65534), 0);
  // The other user needs search permission on the parent; without it the lookup would fail before
  // the chown is tried.
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  const std::string addr2 = dir2 + "/agent.sock";
  std::string msg = testing::runAs(65534, [&] {
    auto r = Listen(addr2, ListenOptions{.systemSocket = addr2});
    return r ? std::string("listened") : r.error().Message();
  });
  // The message names the directory and not the socket, because prepareSocketDir fails before bind
  // is reached.
  EXPECT_EQ(msg, "chown " + dir2 + ": Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(addr2)) << "a failed Listen leaves no socket";
}

}  // namespace
}  // namespace kestrun::control
