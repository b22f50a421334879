#include "client/listen.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hostport.hpp"

namespace kestrun::client {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::error_code sysErr(int err) { return {err, std::system_category()}; }

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());  // parseListenAddress checked the length
  return sa;
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The directory holding the socket is this user's and nobody else may
// write to it: then nobody else can put a file at the path or swap the
// socket for another between these checks and the bind.
base::Error checkDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::FromCode(sysErr(ENOTDIR), dir + ": not a directory");
  if (st.st_uid != ::geteuid()) {
    return base::NewError(dir + ": owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::NewError(dir + ": writable by other users (mode " + octal(st.st_mode) + "); chmod 700 it");
  }
  return {};
}

// What is at `path` before the bind: nothing, or a socket of this user's
// that nothing answers on (removed here).
base::Error clearPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return base::NewError("exists and is not a socket");
  if (st.st_uid != ::geteuid()) {
    return base::NewError("the socket belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // A non-blocking connect answers at once: accepted or a full backlog
  // means a listener is there; refused means the socket was left behind.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    const std::error_code ec = sysErr(errno);
    return base::FromCode(ec, "socket: " + ec.message());
  }
  const sockaddr_un sa = socketAddress(path);
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  ::close(probe);
  if (err == 0 || err == EAGAIN) return base::FromCode(sysErr(EADDRINUSE));
  if (err != ECONNREFUSED && err != ENOENT) return base::FromCode(sysErr(err));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace

base::Result<listenAddress> parseListenAddress(const std::string& text) {
  return base::ParseListenAddress(text, {"listen tcp", "missing port in address", "invalid port", true});
}

base::Result<base::SocketFile> listenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  if (base::Error e = checkDirectory(base::DirOf(path))) return base::Wrap(e, what);
  if (base::Error e = clearPath(path)) return base::Wrap(e, what);

  auto l = base::BindUnix(path);
  if (!l) return l.error();
  // Bound but not yet listening, the socket refuses every connection: the
  // mode is narrowed before anyone can connect. From here on a failure
  // removes the file again (~SocketFile).
  if (::chmod(path.c_str(), 0600) != 0) return base::Wrap(base::PathError("chmod", path, errno), what);
  if (base::Error e = l->Listen()) return e;
  return std::move(*l);
}

}  // namespace kestrun::client
