// One exchange with the running agent over its control socket: a fresh
// connection, one request line, one reply line.
//
// Blocking: run it on a worker, never on the GUI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "model/records.hpp"

namespace kestrun::app {

// The system agent's socket (kestrun-agent service).
inline constexpr char systemSocketPath[] = "/var/run/kestrun-agent/agent.sock";

struct CallOptions {
  std::string socketPath = systemSocketPath;
  // Each single send or receive waits at most this long; the exchange as a
  // whole has no deadline.
  std::chrono::microseconds ioTimeout = std::chrono::seconds(5);
  // The size of one read.
  std::size_t readSize = 4096;
  // Reading stops once more than this many bytes are held (about 1 MB).
  std::size_t replyCap = 999'999;
};

// Sends `req` and reads the agent's reply.
//  - No socket, a failed connection, a write that sends nothing: ErrUnavailable.
//  - Connection refused with EACCES or EPERM: ErrPermission.
//  - A reply that cannot be decoded (cut off, not JSON, a required member
//    missing or mistyped): the decoding error.
//  - A reply with `error`: ServerError with that text.
// Reading ends at the first line feed, at the end of the stream, at a read
// error or time-out, or past opts.replyCap; everything received is decoded.
base::Result<Response> call(const Request& req, const CallOptions& opts = {});

}  // namespace kestrun::app
