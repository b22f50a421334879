// The TCP connection to the local remote-desktop server, as the sessions
// and the target probe make it: an Asio connect raced with a timer.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::agent {

// A TCP connection to `target` ("host:port"), at most `timeout`. Runs on
// `ex`, where the socket lives. A literal address is connected to without a
// lookup; a name is looked up with `lookup` as the resolver's flags. Fails
// with "dial tcp TARGET: connect: ..." ("i/o timeout" once `timeout` has
// passed), "...: lookup: ..." or "...: missing port in address".
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dialTarget(
    transport::Strand ex, std::string target, std::chrono::nanoseconds timeout,
    boost::asio::ip::tcp::resolver::flags lookup = boost::asio::ip::tcp::resolver::address_configured);

}  // namespace kestrun::agent
