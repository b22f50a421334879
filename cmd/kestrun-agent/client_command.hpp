// `kestrun-agent client`: a desktop computer in the phone's part. With -pair
// it redeems a pairing invite and remembers the computer in
// "pairings.json"; without, it forwards every connection accepted on
// -listen (a TCP address, or a Unix socket file for "unix:PATH") through
// the relay, each as a session of its own, to one remembered computer.
// Whoever can connect to the listener uses this client's pairing.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "common.hpp"

namespace kestrun::agentcmd {

// The subcommand. Pairing mode returns after one exchange; connect mode
// runs until ctx is cancelled (then it returns the accept loop's error,
// which the entry point does not report) or accepting fails.
base::Error client(const base::Context& ctx, const Args& args);

}  // namespace kestrun::agentcmd
