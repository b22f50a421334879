#include "control/listen.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "control/socket_owner.hpp"

namespace kestrun::control {

const base::Error ErrAlreadyRunning = base::NewError("another agent is already running with this configuration");

namespace {

std::error_code sysErr(int err) { return {err, std::system_category()}; }


bool fillAddr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The bound is strict so that a zero byte always follows the path: if sun_path holds 104 bytes,
  // a path of 103 fits and one of 104 is refused.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

base::Error chownRetry(const std::string& path, gid_t gid) {
  for (;;) {
    if (::chown(path.c_str(), 0, gid) == 0) return {};
    if (errno != EINTR) return base::PathError("chown", path, errno);
  }
}

base::Error chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) == 0) return {};
  return base::PathError("chmod", path, errno);
}

base::Error prepareSocketDir(const std::string& addr, bool system, gid_t gid) {
  const std::string dir = base::DirOf(addr);
  if (base::Error e = base::MkdirAll(dir, 0700, base::InTheWay::exists)) return e;
  if (!system) return {};
  if (base::Error e = chownRetry(dir, gid)) return e;
  return chmodPath(dir, 0750);
}

// The descriptor of the directory that Listen checked, closed on every way out.
struct DirFd {
  int fd = -1;
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// tempSocketDir(): made 0700 where missing (its parents as any socket
// directory's), opened without following a link planted at its name, and
// checked on what was opened.
base::Error openPrivateDir(const std::string& dir, DirFd& out) {
  if (base::Error e = base::MkdirAll(base::DirOf(dir), 0700, base::InTheWay::exists)) return e;
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::PathError("mkdir", dir, errno);
  // O_NONBLOCK: a FIFO at the name must not hold the start (O_DIRECTORY refuses it anyway).
  out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out.fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      if (base::Error e = checkPrivateDir(dir, st)) return e;
    }
    return base::PathError("open", dir, err);
  }
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return base::PathError("stat", dir, errno);
  // Made here: exactly 0700 whatever the umask. Never someone else's.
  if (made && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    if (::fchmod(out.fd, 0700) != 0) return base::PathError("chmod", dir, errno);
    if (::fstat(out.fd, &st) != 0) return base::PathError("stat", dir, errno);
  }
  return checkPrivateDir(dir, st);
}

base::Error secureSocket(const std::string& addr, bool system, gid_t gid) {
  if (!system) return chmodPath(addr, 0600);
  if (base::Error e = chownRetry(addr, gid)) return e;
  return chmodPath(addr, 0660);
}

}  // namespace

std::error_code connectUnix(const std::string& path, int& fd) {
  fd = -1;
  sockaddr_un sa;
  if (!fillAddr(path, sa)) return sysErr(EINVAL);
  // Non-blocking, so a full backlog is reported as EAGAIN at once instead of holding the caller.
  // The descriptor handed out stays non-blocking.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return sysErr(errno);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(s);
    return sysErr(err);
  }
  fd = s;
  return {};
}

base::Result<Listener> Listen(const std::string& addr, const ListenOptions& opts) {
  const std::string dir = base::DirOf(addr);
  DirFd own;
  if (dir == tempSocketDir()) {
    if (base::Error e = openPrivateDir(dir, own)) return e;
  }
  if (inSharedDirectory(addr)) {
    if (base::Error e = checkSocketOwner(addr)) return e;
  }
  int probe = -1;
  std::error_code probeErr = connectUnix(addr, probe);
  if (!probeErr || probeErr == std::errc::resource_unavailable_try_again) {
    if (probe >= 0) ::close(probe);
    return ErrAlreadyRunning;
  }
  ::unlink(addr.c_str());

  const bool system = addr == opts.systemSocket;
  if (base::Error e = prepareSocketDir(addr, system, opts.adminGroup)) return e;

  // A socket file gone before it was looked at is not an error here: the
  // checks below find it missing.
  auto l = base::BindUnix(addr, {.requireFile = false});
  if (!l) return l.error();
  if (own.fd >= 0) {
    // The socket went into the directory checked, not one put in its place.
    struct stat in {};
    const std::string name = addr.substr(addr.rfind('/') + 1);
    if (::fstatat(own.fd, name.c_str(), &in, AT_SYMLINK_NOFOLLOW) != 0 || !l->IsThisFile(in)) {
      return base::WrapWithText(ErrNotPrivate, "control socket directory " + dir + " was replaced while the socket was made");
    }
  }
  if (base::Error e = l->Listen()) return e;
  if (base::Error e = secureSocket(addr, system, opts.adminGroup)) return e;  // l's destructor closes and removes
  return std::move(*l);
}

}  // namespace kestrun::control
