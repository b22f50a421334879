/*
 * Runs SocketFile against real sockets in a fresh temporary directory per test or case. The tests
 * follow one socket through bind, listen, release, move and close, then swap its file for
 * something else before Close, and last compare the full text of bind errors. The helpers ask the
 * system itself (connect, fcntl, lstat), not the object under test.
 */
#include "base/socket_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::base {
namespace {

namespace fs = std::filesystem;

// A temporary directory for one test, removed with its contents on destruction. Declare it before
// the SocketFile, so that the socket closes while its directory still exists.
class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "socket-file-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer,
    // and path_ is taken only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~Dir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The errno of a connect to the Unix socket at `path` (0: connected).
int connectErr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The length is not checked, so `path` must be shorter than sun_path; the zeroed struct supplies
  // the terminating NUL.
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // errno is read before close, which could overwrite it.
  int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// F_GETFD fails with EBADF on a closed descriptor. The number may be given out again, so ask
// before anything else is opened.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(SocketFile, ListensOnlyWhenToldAndClosingTakesItsFile) {
  Dir dir;
  const std::string path = dir / "a.sock";
  auto f = BindUnix(path);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->path(), path);
  EXPECT_TRUE(isSocket(path));
  EXPECT_EQ(connectErr(path), ECONNREFUSED) << "bound, not listening";
  ASSERT_FALSE(f->Listen());
  // No accept is needed: the kernel completes the connection into the listen backlog.
  EXPECT_EQ(connectErr(path), 0);

  // Kept aside because fd() is -1 after Close.
  const int fd = f->fd();
  ASSERT_TRUE(isOpen(fd));
  f->Close();
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(f->fd(), -1);
  EXPECT_FALSE(fs::exists(path));

  // A released descriptor is the caller's: the file still goes, the
  // descriptor stays open.
  auto g = BindUnix(path);
  ASSERT_TRUE(g) << g.error().Message();
  const int kept = g->release();
  EXPECT_EQ(g->fd(), -1);
  {
    // The duty to remove the file moves along even though the descriptor is already released; the
    // end of this block runs the destructor that does it.
    SocketFile moved = std::move(*g);
    g->Close();  // moved from: owns nothing
    EXPECT_TRUE(isSocket(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

// Only its own file goes: whatever took its place is someone else's.
TEST(SocketFile, LeavesAFileThatTookItsPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
    bool exists;  // after Close
  };
  // The newcomer is made beside the socket and renamed over it, so that it
  // cannot be given the inode the socket's file had.
  auto over = [](const std::string& p, const std::function<void(const std::string&)>& make) {
    make(p + ".new");
    ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0) << std::strerror(errno);
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::string&) {}, false},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"regular file",
       [&](const std::string& p) { over(p, [](const std::string& q) { std::fclose(std::fopen(q.c_str(), "w")); }); },
       true},
      {"another socket",
       [&](const std::string& p) {
         over(p, [](const std::string& q) {
           // Closing a bound Unix socket does not unlink its file, so a socket file stays at the
           // path. It differs from the first only by inode, which a check of the file type would
           // miss.
           sockaddr_un sa{};
           sa.sun_family = AF_UNIX;
           std::memcpy(sa.sun_path, q.data(), q.size());
           int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
           ::close(fd);
         });
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string path = dir / "a.sock";
    auto f = BindUnix(path);
    ASSERT_TRUE(f) << f.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(f->IsThisFile(st));
    c.replace(path);
    // In the "removed" case there is nothing left to examine, so the check is passed over.
    if (::lstat(path.c_str(), &st) == 0) {
      // Of the cases that still have a file here, only "nothing changed" expects it gone after
      // Close, and only there is it the socket's own.
      EXPECT_EQ(f->IsThisFile(st), !c.exists);
    }
    f->Close();
    EXPECT_EQ(fs::exists(path), c.exists);
  }
}

TEST(SocketFile, BindErrorsNameThePath) {
  Dir dir;
  const std::string taken = dir / "taken";
  std::fclose(std::fopen(taken.c_str(), "w"));
  // 120 characters exceed Linux's 108-byte sun_path whatever the directory is called.
  const std::string tooLong = dir / std::string(120, 'x');
  struct Case {
    std::string path;
    std::string want;
  };
  // The too long and the empty path are turned down before a socket is made; the other two errors
  // come from bind. With an empty path the message keeps both separators, hence the space before
  // the colon.
  for (const Case& c : {Case{taken, "listen unix " + taken + ": Address already in use"},
                        Case{tooLong, "listen unix " + tooLong + ": Invalid argument"},
                        Case{"", "listen unix : Invalid argument"},
                        Case{dir / "missing/a.sock", "listen unix " + (dir / "missing/a.sock") +
                                                         ": No such file or directory"}}) {
    auto f = BindUnix(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().Message(), c.want);
  }
  EXPECT_TRUE(fs::exists(taken)) << "a file in the way is left as it was";
}

}  // namespace
}  // namespace kestrun::base
