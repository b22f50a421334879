// The local tools' side of the control channel: one request, one answer.
//
//   auto r = control::Call(ctx, control::Address(dir), {.Op = "status"});
//   if (r.err.Is(control::ErrNotRunning)) ...   // no agent at that address
//
// Call and CallReply block the calling thread (a command's, or a worker's
// of the app); never call them on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/records.hpp"

namespace kestrun::control {

// "the Kestrun agent is not running": no socket file, or nobody listening.
extern const base::Error ErrNotRunning;

// Tunables of a call. Tests shorten them; the tray app gives its own
// (app/model/call.hpp). The errors left empty keep the client's own.
struct CallOptions {
  // The exchange ends after this long even when ctx does not end sooner.
  // Zero: no deadline for the exchange as a whole.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // Each single wait for the socket (to connect, to write, to read) ends
  // after this long. Zero: only the exchange's own bounds.
  std::chrono::nanoseconds ioTimeout{0};
  // Call: the largest answer read. CallReply: reading stops once more than
  // this many bytes are held.
  std::size_t responseLimit = std::size_t(1) << 20;
  // The size of one read (at most 64 KiB).
  std::size_t readSize = 4096;
  // In place of ErrNotRunning (no file at addr, or the connection refused).
  base::Error notRunning{};
  // In place of "cannot reach …" when connecting is refused with EACCES or
  // EPERM.
  base::Error noAccess{};
  // In place of any other failure to connect (a time-out included) and of
  // a failed write.
  base::Error notSent{};
  // The error of an answer that carries `error`; else an error of exactly
  // that text.
  std::function<base::Error(const std::string& text)> serverError{};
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

// The same exchange, read the tray app's way: the answer is read up to its
// first line feed, the end of the stream, a read error or opts.ioTimeout,
// or past opts.responseLimit, and everything received is read as one Reply
// (DecodeReply), so bytes after the line feed make it unreadable. Failures
// to connect and to write, ctx, opts.timeout and the socket checks are as
// for Call; an answer with `error` (even an empty one) is opts.serverError.
base::Result<Reply> CallReply(const base::Context& ctx, const std::string& addr, const Request& req,
                              const CallOptions& opts = {});

}  // namespace kestrun::control
