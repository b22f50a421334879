/*
 * Judges control sockets by who owns them, using the effective uid of the calling process. The
 * parent directory's write bits and owner tell whether others could have placed a socket there.
 * The socket file and the connected peer are both held to one rule that accepts root or the
 * caller. The private directory test is stricter, since not even root passes as another owner.
 * Nothing is kept between calls.
 */
#include "control/socket_owner.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kestrun::control {

const base::Error ErrForeignSocket = base::NewError("the control socket belongs to another user");
const base::Error ErrNotPrivate = base::NewError("the control socket's directory is not private");

namespace {

bool trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// "agent.sock" gives ".", "/agent.sock" gives "/", and "/run/k/agent.sock" gives "/run/k".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool inSharedDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(parentOf(path).c_str(), &st) != 0) return false;
  // The sticky bit does not help: 1777 still has the group and other write bits, so it counts as
  // shared. A root-owned 0755 directory does not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trusted(st.st_uid);
}

base::Error checkSocketOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message below may change errno.
    int err = errno;
    if (err == ENOENT) return {};
    std::error_code ec(err, std::system_category());
    return base::FromCode(ec, "lstat " + path + ": " + ec.message());
  }
  if (trusted(st.st_uid)) return {};
  return base::Wrap(ErrForeignSocket, path + " (owner uid " + std::to_string(st.st_uid) + ")");
}

base::Error checkPeer(int fd, const std::string& path) {
  uid_t uid = 0;
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    std::error_code ec(errno, std::system_category());
    return base::FromCode(ec, "peer credentials of " + path + ": " + ec.message());
  }
  uid = cred.uid;
#else
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    std::error_code ec(errno, std::system_category());
    return base::FromCode(ec, "peer credentials of " + path + ": " + ec.message());
  }
#endif
  if (trusted(uid)) return {};
  return base::Wrap(ErrForeignSocket, path + " (peer uid " + std::to_string(uid) + ")");
}

base::Error checkPrivateDir(const std::string& path, const struct stat& st) {
  const std::string what = "control socket directory " + path;
  // This branch can match only if the caller filled `st` with lstat; stat would describe the
  // link's target.
  if (S_ISLNK(st.st_mode)) return base::WrapWithText(ErrNotPrivate, what + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return base::WrapWithText(ErrNotPrivate, what + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return base::WrapWithText(ErrNotPrivate, what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // The mask keeps the setuid, setgid and sticky bits, so 02700 is refused just as 0755 is.
  const unsigned mode = st.st_mode & 07777;
  if (mode != 0700) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return base::WrapWithText(ErrNotPrivate, what + " has mode " + octal + "; it must be 0700");
  }
  return {};
}

}  // namespace kestrun::control
