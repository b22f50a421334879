/*
 * Binds a Unix stream socket to a path and remembers the device and inode of the file this made.
 * Close compares that pair with what is at the path before unlinking, and IsThisFile offers the
 * same test to callers. bound_ says whether the pair is known; moving from an object or closing it
 * clears the flag.
 */
#include "base/socket_file.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.hpp"

namespace kestrun::base {

SocketFile::SocketFile(SocketFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_),
      bound_(std::exchange(o.bound_, false)) {}

SocketFile& SocketFile::operator=(SocketFile&& o) noexcept {
  if (this != &o) {
    // The old socket and file go first, while path_ still names them.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    bound_ = std::exchange(o.bound_, false);
  }
  return *this;
}

SocketFile::~SocketFile() { Close(); }

int SocketFile::release() { return std::exchange(fd_, -1); }

void SocketFile::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!std::exchange(bound_, false)) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

Error SocketFile::Listen() {
  if (::listen(fd_, SOMAXCONN) != 0) return PathError("listen unix", path_, errno);
  return {};
}

bool SocketFile::IsThisFile(const struct stat& st) const {
  return bound_ && st.st_dev == dev_ && st.st_ino == ino_;
}

Result<SocketFile> BindUnix(const std::string& path, const BindUnixOptions& opts) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL: on Linux sun_path has 108 bytes, so 107 is
  // the longest that passes.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return PathError("listen unix", path, EINVAL);
  std::memcpy(sa.sun_path, path.data(), path.size());
  SocketFile f;
  f.path_ = path;
  f.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f.fd_ < 0) return PathError("listen unix", path, errno);
  if (::bind(f.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // bound_ is still false here, so f's destructor closes the socket but leaves alone the file
    // that was in the way.
    return PathError("listen unix", path, errno);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (opts.requireFile) return PathError("listen unix", path, errno);
    return f;
  }
  f.dev_ = st.st_dev;
  f.ino_ = st.st_ino;
  f.bound_ = true;
  return f;
}

}  // namespace kestrun::base
