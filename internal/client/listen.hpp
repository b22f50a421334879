// Where `kestrun-agent client` accepts viewers: a TCP address, or a Unix
// socket file that only its owner can connect to.
//
//   auto addr = parseListenAddress("unix:/run/user/1000/desk.sock");
//   if (addr && addr->tcp == std::nullopt) {
//     auto l = listenUnix(addr->socketPath);   // checks, binds 0600, listens
//     ... accept on l->release() ...            // ~SocketFile removes the file
//   }
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/hostport.hpp"
#include "base/socket_file.hpp"

namespace kestrun::client {

// The parsed -listen value: a TCP endpoint, or else the path of a socket
// file (made absolute against the working directory).
using listenAddress = base::ListenAddress;

// "host:port" with an IP address, "localhost" or nothing (every interface)
// as the host; or "unix:PATH" with a path that fits a socket address (107
// bytes once absolute). Errors: `listen tcp "TEXT": missing port in
// address`, `…: invalid port`, `…: not an IP address`, `listen unix: missing
// path`, `listen unix PATH: path longer than 107 bytes`.
base::Result<listenAddress> parseListenAddress(const std::string& text);

// Listens on a Unix stream socket at `path`, for this user alone:
//  - the directory holding it must belong to this user and be writable by
//    nobody else: "listen unix PATH: DIR: owned by another user (uid N)",
//    "listen unix PATH: DIR: writable by other users (mode 0777); chmod 700
//    it" (group- or world-writable), "…: DIR: not a directory";
//  - a file at `path` that is not a socket is left alone and refused
//    ("listen unix PATH: exists and is not a socket"), so is a socket of
//    another user ("…: the socket belongs to another user (uid N)");
//  - a socket of this user's that something answers on is in use (the
//    error carries EADDRINUSE); one that nothing answers on is left over
//    from an earlier run and replaced.
// The socket gets mode 0600 before it listens, so nobody can have connected
// to it with a wider mode.
// The result is a listening base::SocketFile: destroying it removes the
// file while it is still this socket.
base::Result<base::SocketFile> listenUnix(const std::string& path);

}  // namespace kestrun::client
