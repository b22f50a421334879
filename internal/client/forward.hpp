// The client's viewer forwarder: a local listener whose every connection
// gets a session of its own to a paired computer, piped to it until both
// sides have ended.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "client/pairings.hpp"

namespace kestrun::client {

// Listens on `ep` (`listen` as the user wrote it, for errors) and forwards
// each viewer connection to `target` until ctx is cancelled (then it
// returns the accept loop's error) or accepting fails.
base::Error forwardTCP(const base::Context& ctx, const client::Client& c, const pairedAgent& target,
                       const boost::asio::ip::tcp::endpoint& ep, const std::string& listen);

// The same on a socket file of mode 0600 at `path` (listenUnix); the file
// is removed when this returns.
base::Error forwardUnix(const base::Context& ctx, const client::Client& c, const pairedAgent& target,
                        const std::string& path);

}  // namespace kestrun::client
