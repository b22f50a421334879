#include "base/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kestrun::base {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::error_code ec(err, std::system_category());
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ec.message();
  return FromCode(ec, std::move(text));
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Works on the text alone: "a/b" gives "a", and "a/b/" gives "a/b".
  return path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // A failed stat, whatever its cause, also counts as "not a directory".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MkdirAll(const std::string& dir, mode_t mode, InTheWay clash) { return MkdirAll(dir, mode, clash, mode); }

Error MkdirAll(const std::string& dir, mode_t mode, InTheWay clash, mode_t parentMode) {
  if (IsDir(dir)) return {};
  // A trailing slash names the same directory.
  std::size_t last = dir.size();
  while (last > 1 && dir[last - 1] == '/') --last;
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    const mode_t want = pos >= last ? mode : parentMode;
    if (::mkdir(prefix.c_str(), want) == 0) {
      if (::chmod(prefix.c_str(), want) != 0) return PathError("chmod", prefix, errno);
      continue;
    }
    const int err = errno;
    if (err == EEXIST && IsDir(prefix)) continue;
    const bool notDir = err == EEXIST && clash == InTheWay::notDir;
    return PathError("mkdir", prefix, notDir ? ENOTDIR : err);
  }
  return {};
}

namespace {

// "a FIFO", "a directory", ...: what a file that is not a regular file is.
const char* kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    case S_IFREG: return "a regular file";
    default: return "of an unknown kind";
  }
}

// "0644": permission bits in octal, as chmod takes them.
std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kib = 1024, mib = kib * 1024;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at
  // once; the descriptor is then refused below.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("open", path, errno);
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return NewError("read " + path + ": not a regular file (" + kindOf(st.st_mode) + ")");
  const Error tooLarge = NewError("read " + path + ": file too large (limit " + SizeText(limit) + ")");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return tooLarge;

  // The size is only a hint (the file may change while it is read): the
  // limit is checked on what is read.
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - content.size()) return tooLarge;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// A new file beside `path` of a name no one can guess, created exclusively
// (O_EXCL creates a new regular file and never opens, follows or waits on
// anything that is there already). Its name goes to `tmp`.
Result<int> createTemporary(const std::string& path, mode_t mode, std::string& tmp) {
  // A clash with a file of the same 64 random bits is next to impossible;
  // the bound only stops a loop on a broken random source.
  constexpr int kAttempts = 8;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    unsigned char rnd[8];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      if (errno == EINTR) continue;
      return PathError("choose a temporary name for", path, errno);
    }
    char hex[2 * sizeof rnd + 1];
    for (std::size_t b = 0; b < sizeof rnd; ++b) std::snprintf(hex + 2 * b, 3, "%02x", rnd[b]);
    tmp = path + ".tmp-" + hex;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    err = errno;
  }
  return PathError("open", tmp, err);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  auto created = createTemporary(path, mode, tmp);
  if (!created) return created.error();
  const int fd = *created;
  Error err;
  if (::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::system_category());
    err = FromCode(ec, "rename " + tmp + " " + path + ": " + ec.message());
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }

  // Make the rename itself durable. The new content is already in place and
  // visible, so a file system that cannot flush directories is no failure.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error CheckPrivate(const std::string& path, Private what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("stat", path, errno);
  }
  const mode_t perm = st.st_mode & 07777;
  const std::string mode = "mode " + modeText(perm);
  if (what == Private::dir) {
    if (!S_ISDIR(st.st_mode)) return NewError(path + ": not a directory (" + kindOf(st.st_mode) + ")");
  } else if (!S_ISREG(st.st_mode)) {
    return NewError(path + ": not a regular file (" + kindOf(st.st_mode) + ")");
  }
  if (st.st_uid != ::geteuid()) {
    return NewError(path + ": owned by another user (uid " + std::to_string(st.st_uid) + ", " + mode + "); only your own " +
                    (what == Private::dir ? "directories" : "files") + " are used");
  }
  const char* fix = what == Private::dir ? "chmod 700 it" : "chmod 600 it";
  if (what == Private::key && (perm & (S_IRGRP | S_IROTH)) != 0)
    return NewError(path + ": readable by other users (" + mode + "); " + fix);
  if ((perm & (S_IWGRP | S_IWOTH)) != 0) return NewError(path + ": writable by other users (" + mode + "); " + fix);
  return {};
}

}  // namespace kestrun::base
