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
#include "base/socket_file.hpp"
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

// The listening control socket and the file it is bound to (see
// base::SocketFile: closing it removes the file while it is still this
// socket).
using Listener = base::SocketFile;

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
