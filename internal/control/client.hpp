// The local tools' side of the control channel: one request, one answer.
//
//   auto r = control::Call(ctx, control::Address(dir), {.Op = "status"});
//   if (r.err.Is(control::ErrNotRunning)) ...   // no agent at that address
//
// Call blocks the calling thread (a command's, or a worker's of the app);
// never call it on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/records.hpp"

namespace kestrun::control {

// "the Kestrun agent is not running": no socket file, or nobody listening.
extern const base::Error ErrNotRunning;

// Tunables of a call. Tests shorten them.
struct CallOptions {
  // The exchange ends after this long even when ctx does not end sooner.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // The largest answer read.
  std::size_t responseLimit = std::size_t(1) << 20;
};

// The answer (when one came) and the error. An answer that carries `error`
// comes back whole, with an error of exactly that text.
struct CallResult {
  Response response;
  base::Error err;
};

// Sends `req` to the agent at `addr` and reads its answer.
//  - No file at addr or the connection refused: ErrNotRunning.
//  - Any other connection failure: "cannot reach the Kestrun agent: …",
//    wrapping the system error (a permission error stays recognisable).
//  - In tempSocketDir() (address.hpp), a directory there that is not
//    private: the same form, wrapping ErrNotPrivate; nothing is sent.
//  - In a directory other users can write to (see socket_owner.hpp), a
//    socket file or listening process of another user: the same form,
//    wrapping ErrForeignSocket; nothing is sent.
//  - ctx ending: ctx's error; opts.timeout passing first: an "i/o timeout"
//    error wrapping base::ErrDeadlineExceeded.
//  - A failed write or read, the agent closing without an answer, or an
//    answer that is not a Response: that error, with an empty response.
CallResult Call(const base::Context& ctx, const std::string& addr, const Request& req, const CallOptions& opts = {});

}  // namespace kestrun::control
