// Who may stand behind a control socket.
//
// A socket in a directory that other users can write to (the shared /tmp
// that the long-path fallback uses when TMPDIR is unset) could have been
// put there by someone else. For such paths the agent neither removes nor
// replaces a socket file that another user owns, and a client talks only
// to a socket file owned by itself or by root whose listening process runs
// as itself or as root. Sockets in private directories (the system socket's
// directory, a configuration directory) are not checked.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kestrun::control {

// "the control socket belongs to another user", wrapped with the path and
// the owner's uid.
extern const base::Error ErrForeignSocket;

// True when the directory holding `path` can be written by users other than
// the caller and root: it has group or other write permission, or another
// user owns it. A directory that does not exist (yet) is not shared.
bool inSharedDirectory(const std::string& path);

// No error when nothing is at `path` or the file there (not followed if it
// is a symbolic link) belongs to the caller's effective user or to root;
// else ErrForeignSocket wrapped with "PATH (owner uid N)".
base::Error checkSocketOwner(const std::string& path);

// No error when the process at the other end of the connected Unix socket
// `fd` runs as the caller's effective user or as root; else ErrForeignSocket
// wrapped with "PATH (peer uid N)". A failure to learn the peer is an error
// too.
base::Error checkPeer(int fd, const std::string& path);

}  // namespace kestrun::control
