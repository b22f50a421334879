// A Unix stream socket bound to a file, which goes with it.
//
//   auto f = base::BindUnix(path);     // bound, not yet listening
//   ... narrow the file's mode ...
//   if (base::Error e = f->Listen()) return e;
//   int fd = f->release();             // for an acceptor; ~SocketFile removes the file
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace kestrun::base {

struct BindUnixOptions {
  // When the file cannot be examined right after the bind (someone removed
  // it already): true fails ("listen unix PATH: …"); false gives a socket
  // that knows no file, so that IsThisFile is false and Close removes
  // nothing.
  bool requireFile = true;
};

// A Unix stream socket and the file it is bound to. Closing it (Close or
// the destructor) closes the socket, unless its descriptor was released,
// and removes the file when the file at the path is still this socket: one
// that has taken its place since is someone else's. Move-only.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(SocketFile&& o) noexcept;
  SocketFile& operator=(SocketFile&& o) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile();

  const std::string& path() const { return path_; }
  // The socket's descriptor, or -1 once released or closed.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it; Close and the
  // destructor still remove the file.
  int release();
  void Close();
  // Starts listening: "listen unix PATH: …" on failure.
  Error Listen();
  // Whether `st` (of a file, links not followed) is this socket's file.
  bool IsThisFile(const struct stat& st) const;

 private:
  friend Result<SocketFile> BindUnix(const std::string& path, const BindUnixOptions& opts);

  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool bound_ = false;  // the file is known, and goes on Close
};

// Makes a Unix stream socket (close-on-exec) and binds it at `path`; it
// does not listen yet, so it refuses every connection meanwhile.
// Errors: "listen unix PATH: …" with the system's reason (Invalid argument
// for a path that does not fit a socket address, Address already in use
// for a file at the path).
Result<SocketFile> BindUnix(const std::string& path, const BindUnixOptions& opts = {});

}  // namespace kestrun::base
