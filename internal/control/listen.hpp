// Opening the agent's control socket.
//
//   auto l = control::Listen(control::Address(configDir));
//   if (!l) return l.error();   // e.g. another agent already answers there
//   ... control::Serve(ctx, std::move(*l), handler, executor) ...
//
// The system socket (systemSocketPath) and its directory belong to root and
// the administrators' group: directory 0750, socket 0660. Every other
// socket is 0600, in a directory created 0700 where missing; the per-user
// directory of long paths must also be private before it is used.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/address.hpp"

namespace kestrun::control {

// "another agent is already running with this configuration"
extern const base::Error ErrAlreadyRunning;

// The path whose socket gets the system owners and modes, and their group.
// Tests point systemSocket at a socket in a test directory.
struct ListenOptions {
  std::string systemSocket = std::string(systemSocketPath());
  gid_t adminGroup = adminGID();
};

// A listening Unix stream socket and the file it is bound to. Closing it
// (Close or the destructor) closes the socket and removes the file, when the
// file at the path is still this socket. Move-only.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  const std::string& path() const { return path_; }
  // The listening descriptor, or -1 once released or closed.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it; Close and the
  // destructor still remove the file.
  int release();
  void Close();

 private:
  friend base::Result<Listener> Listen(const std::string& addr, const ListenOptions& opts);
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool bound_ = false;
};

// Opens the control socket at `addr`:
//  0. When addr's directory is tempSocketDir(), that directory is made
//     (0700) where missing, opened without following a link, and must be
//     private (checkPrivateDir); otherwise the error wraps ErrNotPrivate and
//     nothing is touched. The same error when the directory was replaced by
//     another before the socket was bound in it.
//  1. In a shared directory (see socket_owner.hpp), a file at addr owned by
//     another user is left alone and the result is ErrForeignSocket wrapped.
//  2. When something answers at addr: ErrAlreadyRunning.
//  3. Otherwise whatever file is at addr is removed (a socket left by an
//     agent that did not stop cleanly), the directory is made (0700 where
//     missing; for the system socket chown 0:adminGroup and chmod 0750,
//     failures as "chown DIR: …" / "chmod DIR: …"), the socket is bound and
//     listened on, and given its owners and mode (system socket: 0:adminGroup,
//     0660; any other: 0600), failures in the same forms.
base::Result<Listener> Listen(const std::string& addr, const ListenOptions& opts = {});

// Connects to the Unix stream socket at `path` without blocking: no error
// and a connected descriptor in `fd`, or the connect error (ENOENT,
// ECONNREFUSED, EAGAIN for a full backlog, ...) as a system error code.
// A path too long for a socket address fails with EINVAL.
std::error_code connectUnix(const std::string& path, int& fd);

}  // namespace kestrun::control
