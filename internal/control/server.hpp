// The agent's side of the control channel.
//
// One request per connection: the client writes one JSON Request and a line
// feed; the server reads it (at most readLimit bytes), asks the Handler,
// writes one JSON Response and a line feed, and closes the connection.
// Anything it cannot decode (bad JSON, too long, the client closing early
// or staying silent until the deadline) is closed without a reply.
//
//   op         handler call   success                failure
//   "status"   Status()       status                 -
//   "pair"     Pair()         invite, expires        error
//              PairFor(for)   (the same, with "for")
//   "devices"  Devices()      devices (if any)       error
//   "revoke"   Revoke(device) devices removed (if)   error
//   "sessions" Sessions()     sessions (if any)      error
//   "end"      End(session)   -                      error
//   "history"  History(limit) history (if any)       error
//   other      -              -                      error "unknown request " + op
//
// A response never carries error together with another member. "status"
// asks StatusNow() first, on the connection's I/O thread, and Status() on
// the pool only when that has no answer at hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "control/listen.hpp"
#include "control/records.hpp"

namespace kestrun::control {

// The answer to "pair": the invite URI and when its window closes.
struct PairInvite {
  std::string URI;
  base::TimePoint Expires;
};

// What the agent answers. Calls come from several threads at once (a pool
// of Serve's own, never an I/O thread, except for StatusNow), so
// implementations must be thread-safe; they may block briefly (file access,
// a cached probe). They must not throw: a call that throws gets its
// connection closed unanswered.
class Handler {
 public:
  virtual ~Handler() = default;
  // The paired devices; an error is reported as its text alone.
  virtual base::Result<std::vector<Device>> Devices() = 0;
  // Opens a new pairing window (replacing any earlier one).
  virtual base::Result<PairInvite> Pair() = 0;
  // The same, for a phone that stays paired `d` only. The default refuses.
  virtual base::Result<PairInvite> PairFor(std::chrono::seconds d) {
    return base::NewError("this agent cannot pair for a limited time");
  }
  // Removes the devices that `match` designates (name or fingerprint
  // prefix) and returns them; an error is reported as its text alone.
  virtual base::Result<std::vector<Device>> Revoke(const std::string& match) = 0;
  // The sessions open now. The default: none.
  virtual base::Result<std::vector<Session>> Sessions() { return std::vector<Session>{}; }
  // Ends the open session(s) whose tag is `tag`; an error when none is.
  // The default refuses.
  virtual base::Error End(const std::string& tag) { return base::NewError("no open session " + base::Quote(tag)); }
  // The sessions that have ended, newest first, at most `limit` (0: the
  // most kept). The default: none.
  virtual base::Result<std::vector<PastSession>> History(std::size_t limit) { return std::vector<PastSession>{}; }
  // The agent's state; cannot fail.
  virtual control::Status Status() = 0;
  // Status() when it can be had without waiting (the target's answer is
  // cached), else nothing, and the request goes to Status() on the pool.
  // Called on the connection's I/O thread: it must never block (a short
  // lock held only to read is fine). The default always defers.
  virtual std::optional<control::Status> StatusNow() { return std::nullopt; }
};

// Tunables of the server. Tests shorten them.
struct ServeOptions {
  // One deadline per connection, from accept, over the read and the write.
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);
  // A request must be complete within its first readLimit bytes.
  std::size_t readLimit = 4096;
  // Connections served at once; further clients wait in the listen backlog
  // until one ends.
  std::size_t maxConnections = 256;
  // Threads that run Handler calls.
  unsigned handlerThreads = 4;
};

// The response to `req` (the table above).
Response handle(const Request& req, Handler& h);

// Serves `listener` on `ex` until `ctx` ends, each connection on a strand
// of its own, then closes the listener (removing the socket file), cuts
// the connections still open and returns no error once they are all done.
// If accepting fails while ctx is live, the listener is closed the same way
// and the accept error is returned. Blocks the calling thread, which must
// not be one that runs `ex`; `ex`'s context must keep running until Serve
// returns.
base::Error Serve(const base::Context& ctx, Listener listener, std::shared_ptr<Handler> handler,
                  boost::asio::any_io_executor ex, const ServeOptions& opts = {});

}  // namespace kestrun::control
