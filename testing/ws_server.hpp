// The server role of a WebSocket, for tests and benchmarks that stand in
// for the relay: completes an upgrade on an accepted socket and hands back
// a WsConn like the client dial does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::testing {

namespace asio = boost::asio;
using transport::WsConnPtr;

// The upgrade request as the server role sees it.
struct UpgradeRequest {
  std::string target;  // "/v1/agent/..."
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header named `name` (any letter case), "" when none.
  std::string Header(std::string_view name) const;
};

// The server role's answer: 101 upgrades; any other status is sent as a
// refusal with `body` (text/plain) and the extra headers, then the socket
// is closed.
struct UpgradeAnswer {
  unsigned status = 101;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
using UpgradeDecider = std::function<UpgradeAnswer(const UpgradeRequest&)>;

// The server role, for tests and benchmarks: completes a WebSocket
// upgrade on an accepted socket (any path, no checks). The socket's
// executor should be a strand (else it is moved to a new strand); the
// connection lives on it.
asio::awaitable<base::Result<transport::WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock);
// The same, asking `decide` first; a refusal fails with UpgradeRefused
// describing what was sent.
asio::awaitable<base::Result<transport::WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock, UpgradeDecider decide);

}  // namespace kestrun::testing
