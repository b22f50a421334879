// One exchange with the running agent over its control socket, through the
// control channel's client (control/client.hpp) with the app's own
// time-outs, limits and words for its failures (control_error.hpp).
//
// Blocking: run it on a worker, never on the GUI thread.
#pragma once

#include <string>

#include "base/error.hpp"
#include "control/address.hpp"
#include "control/client.hpp"
#include "control/records.hpp"

namespace kestrun::app {

// The control channel's records as the app reads them (control/records.hpp:
// Reply, DecodeReply).
using Request = control::Request;  // Op, and Device (a fingerprint) for "revoke"
using Response = control::Reply;
using Status = control::Status;
using Phone = control::Device;  // a paired phone; its identity in lists is its fingerprint
using Session = control::Session;          // a session open now; its identity is its tag (ID)
using PastSession = control::PastSession;  // one that has ended

// The app's tunables of the client:
//  - each single send or receive waits at most 5 s; the exchange as a whole
//    has no deadline;
//  - reads of 4096 bytes, and reading stops once more than 999,999 bytes
//    (about 1 MB) are held;
//  - no socket, a failed connection, a write that fails: ErrUnavailable;
//    connecting refused with EACCES or EPERM: ErrPermission; a reply with
//    `error`: ServerError with that text.
control::CallOptions appExchange();

struct CallOptions {
  std::string socketPath{control::systemSocketPath()};
  control::CallOptions exchange = appExchange();
};

// Sends `req` and reads the agent's reply (control::CallReply): the
// failures above, the client's own for a socket it will not talk to (in a
// directory others can write to, another user's), or the reading's error
// for a reply that cannot be read.
base::Result<Response> call(const Request& req, const CallOptions& opts = {});

}  // namespace kestrun::app
