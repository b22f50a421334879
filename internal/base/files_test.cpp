#include "base/files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fifo.hpp"

namespace kestrun::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~Dir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Files, WriteFileAtomicReplacesTheWholeFile) {
  Dir dir;
  const std::string path = dir / "state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "first, and longer", 0600));
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(readAll(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Whatever sits at the old fixed temporary name, or at names like the
  // ones written, is left alone: never opened, followed or waited for.
  const std::string elsewhere = dir / "elsewhere";
  { std::ofstream(elsewhere) << "keep"; }
  { std::ofstream(path + ".tmp-0000000000000000") << "half a file"; }
  fs::create_symlink(elsewhere, path + ".tmp");
  auto planted = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = planted();
  ASSERT_FALSE(WriteFileAtomic(path, "third", 0600));
  EXPECT_EQ(readAll(path), "third");
  EXPECT_EQ(readAll(elsewhere), "keep");
  EXPECT_EQ(readAll(path + ".tmp-0000000000000000"), "half a file");
  EXPECT_EQ(planted(), before) << "no temporary file is left behind";

  fs::remove(path + ".tmp");
  ASSERT_TRUE(testing::MakeFifo(path + ".tmp"));
  auto fifo = testing::RunBounded(path + ".tmp", 5s, [&] { return WriteFileAtomic(path, "fourth", 0600); });
  EXPECT_FALSE(fifo.blocked) << "the write waited for a reader of the FIFO";
  EXPECT_FALSE(fifo.value) << fifo.value.Message();
  EXPECT_EQ(readAll(path), "fourth");

  // Nothing is created in a directory that is not there.
  Error err = WriteFileAtomic(dir / "missing/state.json", "x", 0600);
  EXPECT_TRUE(err.Is(std::errc::no_such_file_or_directory)) << err.Message();
}

TEST(Files, MkdirAllGivesExactModesAndNamesWhatIsInTheWay) {
  Dir dir;
  const std::string kept = dir / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0750), 0);
  const mode_t old = ::umask(0027);
  Error made = MkdirAll(kept + "/a/b/", 0775);
  ::umask(old);
  ASSERT_FALSE(made) << made.Message();
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(kept), 0750u);
  EXPECT_EQ(modeOf(kept + "/a"), 0775u);
  EXPECT_EQ(modeOf(kept + "/a/b"), 0775u);
  EXPECT_FALSE(MkdirAll(kept + "/a"));

  // A private directory under shared parents: only the last one gets the
  // directory's mode.
  const mode_t was = ::umask(0077);
  made = MkdirAll(kept + "/p/q/private", 0700, InTheWay::exists, 0755);
  ::umask(was);
  ASSERT_FALSE(made) << made.Message();
  EXPECT_EQ(modeOf(kept + "/p"), 0755u);
  EXPECT_EQ(modeOf(kept + "/p/q"), 0755u);
  EXPECT_EQ(modeOf(kept + "/p/q/private"), 0700u);
  ASSERT_FALSE(MkdirAll(kept + "/p/r/s/", 0700, InTheWay::exists, 0755));
  EXPECT_EQ(modeOf(kept + "/p/r"), 0755u);
  EXPECT_EQ(modeOf(kept + "/p/r/s"), 0700u) << "a trailing slash names the same directory";

  const std::string file = dir / "file";
  { std::ofstream(file) << "x"; }
  const struct {
    InTheWay clash;
    std::errc code;
    const char* reason;
  } cases[] = {
      {InTheWay::notDir, std::errc::not_a_directory, "Not a directory"},
      {InTheWay::exists, std::errc::file_exists, "File exists"},
  };
  for (const auto& c : cases) {
    Error err = MkdirAll(file + "/sub", 0700, c.clash);
    EXPECT_TRUE(err.Is(c.code)) << err.Message();
    EXPECT_EQ(err.Message(), "mkdir " + file + ": " + c.reason);
  }
}

TEST(Files, ReadFileReadsOnlyRegularFilesWithinItsLimit) {
  Dir dir;
  const std::string path = dir / "f";
  { std::ofstream(path) << std::string(20 * 1024, 'x'); }
  auto whole = ReadFile(path, 20 * 1024);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), 20u * 1024);
  fs::create_symlink(path, dir / "link");
  auto linked = ReadFile(dir / "link", 20 * 1024);
  ASSERT_TRUE(linked) << "a link is followed: " << linked.error().Message();
  EXPECT_EQ(*linked, *whole);

  ASSERT_TRUE(testing::MakeFifo(dir / "fifo"));
  fs::create_symlink("/dev/zero", dir / "zero");
  const struct {
    std::string path;
    std::size_t limit;
    std::string message;  // empty: only the code is checked
    std::errc code;
  } cases[] = {
      {path, 20 * 1024 - 1, "read " + path + ": file too large (limit 20479 bytes)", {}},
      {path, 19 * 1024, "read " + path + ": file too large (limit 19 KiB)", {}},
      {path, 0, "read " + path + ": file too large (limit 0 bytes)", {}},
      {dir / "fifo", 1 << 20, "read " + dir / "fifo" + ": not a regular file (a FIFO)", {}},
      {dir / "zero", 1 << 20, "read " + dir / "zero" + ": not a regular file (a character device)", {}},
      {dir / "", 1 << 20, "read " + dir / "" + ": Is a directory", std::errc::is_a_directory},
      {dir / "none", 10, "", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = testing::RunBounded(dir / "fifo", 5s, [&] { return ReadFile(c.path, c.limit); });
    EXPECT_FALSE(got.blocked) << "the read waited for a writer of the FIFO";
    ASSERT_FALSE(got.value);
    if (!c.message.empty()) {
      EXPECT_EQ(got.value.error().Message(), c.message);
    }
    if (c.code != std::errc{}) {
      EXPECT_TRUE(got.value.error().Is(c.code)) << got.value.error().Message();
    }
  }
  EXPECT_EQ(SizeText(1 << 20), "1 MiB");
  EXPECT_EQ(SizeText(64 * 1024), "64 KiB");
}

TEST(Files, CheckPrivateRefusesWhatOthersCouldChangeOrRead) {
  Dir dir;
  const std::string missing = dir / "missing";
  EXPECT_FALSE(CheckPrivate(missing, Private::dir)) << "a missing directory will be made private";
  EXPECT_FALSE(CheckPrivate(missing, Private::key));
  ASSERT_TRUE(testing::MakeFifo(dir / "fifo"));

  const struct {
    Private what;
    bool dir;  // make a directory, else a regular file
    mode_t mode;
    std::string problem;  // after "PATH: "; empty when accepted
  } cases[] = {
      {Private::dir, true, 0700, ""},
      {Private::dir, true, 0755, ""},
      {Private::dir, true, 0711, ""},
      {Private::dir, true, 0770, "writable by other users (mode 0770); chmod 700 it"},
      {Private::dir, true, 0702, "writable by other users (mode 0702); chmod 700 it"},
      {Private::dir, true, 0777, "writable by other users (mode 0777); chmod 700 it"},
      {Private::dir, true, 01777, "writable by other users (mode 1777); chmod 700 it"},
      {Private::dir, false, 0700, "not a directory (a regular file)"},
      {Private::file, false, 0600, ""},
      {Private::file, false, 0644, ""},
      {Private::file, false, 0620, "writable by other users (mode 0620); chmod 600 it"},
      {Private::file, false, 0666, "writable by other users (mode 0666); chmod 600 it"},
      {Private::file, true, 0700, "not a regular file (a directory)"},
      {Private::key, false, 0600, ""},
      {Private::key, false, 0400, ""},
      {Private::key, false, 0640, "readable by other users (mode 0640); chmod 600 it"},
      {Private::key, false, 0604, "readable by other users (mode 0604); chmod 600 it"},
      {Private::key, false, 0666, "readable by other users (mode 0666); chmod 600 it"},
      {Private::key, false, 0602, "writable by other users (mode 0602); chmod 600 it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / std::to_string(n++);
    if (c.dir) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else { std::ofstream(path) << "x"; }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Error err = CheckPrivate(path, c.what);
    if (c.problem.empty()) EXPECT_FALSE(err) << path << ": " << err.Message();
    else EXPECT_EQ(err.Message(), path + ": " + c.problem);
  }
  for (Private what : {Private::file, Private::key})
    EXPECT_EQ(CheckPrivate(dir / "fifo", what).Message(), dir / "fifo" + ": not a regular file (a FIFO)");
  // Through a link, what it leads to counts.
  fs::create_symlink("/dev/null", dir / "null");
  EXPECT_EQ(CheckPrivate(dir / "null", Private::key).Message(),
            dir / "null" + ": not a regular file (a character device)");
}

TEST(Files, CheckPrivateRefusesWhatAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  Dir dir;
  constexpr uid_t other = 65534;
  const struct {
    Private what;
    bool dir;
    uid_t owner;
    std::string problem;
  } cases[] = {
      {Private::dir, true, 0, ""},  // root's own, for root
      {Private::dir, true, other, "owned by another user (uid 65534, mode 0700); only your own directories are used"},
      {Private::file, false, other, "owned by another user (uid 65534, mode 0600); only your own files are used"},
      {Private::key, false, other, "owned by another user (uid 65534, mode 0600); only your own files are used"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / std::to_string(n++);
    if (c.dir) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else { std::ofstream(path) << "x"; }
    ASSERT_EQ(::chmod(path.c_str(), c.dir ? 0700 : 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    Error err = CheckPrivate(path, c.what);
    if (c.problem.empty()) EXPECT_FALSE(err) << path << ": " << err.Message();
    else EXPECT_EQ(err.Message(), path + ": " + c.problem);
  }
}

}  // namespace
}  // namespace kestrun::base
