// Who may stand behind a control socket.
//
// A socket in a directory that other users can write to (a configuration
// directory open to others) could have been put there by someone else. For
// such paths the agent neither removes nor replaces a socket file that
// another user owns, and a client talks only to a socket file owned by
// itself or by root whose listening process runs as itself or as root.
// Sockets in private directories (the system socket's directory, the
// fallback directory of long paths, a configuration directory of the user's)
// are not checked.
//
// The fallback directory of long paths must be private (checkPrivateDir):
// a name in a shared temporary directory can be taken by anyone first.
#pragma once

#include <sys/stat.h>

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

// "the control socket's directory is not private", the identity of every
// error of checkPrivateDir.
extern const base::Error ErrNotPrivate;

// No error when `st`, the status of the file at `path`, is a directory that
// the caller's effective user owns with mode 0700 exactly. Else ErrNotPrivate
// with a text of its own, one of
//   "control socket directory PATH belongs to another user (uid N)"
//   "control socket directory PATH has mode 0755; it must be 0700"
//   "control socket directory PATH is a symbolic link"
//   "control socket directory PATH is not a directory"
base::Error checkPrivateDir(const std::string& path, const struct stat& st);

}  // namespace kestrun::control
