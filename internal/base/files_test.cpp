#include "base/files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrun::base {
namespace {

namespace fs = std::filesystem;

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

  // A temporary file left behind by a killed writer is taken over; one
  // planted as a symbolic link is not followed.
  { std::ofstream(path + ".tmp") << "half a file"; }
  ASSERT_FALSE(WriteFileAtomic(path, "third", 0600));
  EXPECT_EQ(readAll(path), "third");
  const std::string elsewhere = dir / "elsewhere";
  { std::ofstream(elsewhere) << "keep"; }
  fs::create_symlink(elsewhere, path + ".tmp");
  Error err = WriteFileAtomic(path, "fourth", 0600);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("open " + path + ".tmp: ", 0), 0u) << err.Message();
  EXPECT_EQ(readAll(path), "third");
  EXPECT_EQ(readAll(elsewhere), "keep");

  // Nothing is created in a directory that is not there.
  err = WriteFileAtomic(dir / "missing/state.json", "x", 0600);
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

TEST(Files, ReadFileIsBounded) {
  Dir dir;
  const std::string path = dir / "f";
  { std::ofstream(path) << std::string(20000, 'x'); }
  auto whole = ReadFile(path, 20000);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), 20000u);
  auto cut = ReadFile(path, 19999);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "read " + path + ": file too large");
  auto missing = ReadFile(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace kestrun::base
