#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  return path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MkdirAll(const std::string& dir, mode_t mode, InTheWay clash) {
  if (IsDir(dir)) return {};
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return PathError("chmod", prefix, errno);
      continue;
    }
    const int err = errno;
    if (err == EEXIST && IsDir(prefix)) continue;
    const bool notDir = err == EEXIST && clash == InTheWay::notDir;
    return PathError("mkdir", prefix, notDir ? ENOTDIR : err);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return NewError("read " + path + ": file too large");
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A temporary file left by a process killed mid-write is simply
  // overwritten; one that is a symbolic link is refused, not followed.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return PathError("open", tmp, errno);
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

}  // namespace kestrun::base
