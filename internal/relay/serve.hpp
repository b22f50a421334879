// One accepted connection up to its WebSocket upgrade (the TLS handshake,
// reading the request, the status pages, refusals), and the upgraded
// WebSocket handed on: to its agent's control connection, to a new session
// for a client, or to the session an agent joins.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/hub.hpp"

namespace kestrun::relay {

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Serves `sock`, just accepted, on its own thread; over TLS when the hub
// has a TLS context and this is not the metrics listener. `status_only`:
// the metrics listener, which serves the status pages (status.hpp) and
// nothing else. The coroutine holds the hub.
boost::asio::awaitable<void> Serve(HubPtr hub, boost::asio::ip::tcp::socket sock, bool status_only);

}  // namespace kestrun::relay
