// "host:port" texts: the one splitter for listen addresses, targets and
// dial addresses, and the one parser of a listen address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kestrun::base {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; may be empty
  std::string port;  // as written; may be empty
};

// Splits "host:port", "[v6]:port" or ":port" at its last colon. Nothing
// when there is no colon, when an unbracketed host holds a colon itself,
// or when brackets are misplaced. The port is not checked: see ParsePort.
std::optional<HostPort> SplitHostPort(std::string_view addr);

// A decimal port of at most 65535 (leading zeros allowed up to five
// digits); nothing otherwise.
std::optional<unsigned short> ParsePort(std::string_view port);

// "host:port", with an IPv6 literal (a host holding a colon) in brackets:
// the inverse of SplitHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A parsed listen address: a TCP endpoint, or else the absolute path of a
// Unix socket file.
struct ListenAddress {
  std::optional<boost::asio::ip::tcp::endpoint> tcp;
  std::string socketPath;
};

// How one program words and reads its listen addresses.
struct ListenSyntax {
  std::string what;         // the errors' lead: `WHAT "TEXT": ...`
  std::string missingPort;  // the text when there is no port
  std::string badPort;      // ... and when the port is not a number up to 65535
  bool unixPaths = false;   // also "unix:PATH"
};

// "host:port" with an IP address, "localhost" (127.0.0.1) or nothing (every
// interface) as the host: `WHAT "TEXT": MISSING`, `...: BAD`, `...: not an
// IP address`. With unixPaths, "unix:PATH" too, with a path made absolute
// against the working directory that fits a socket address (107 bytes):
// `listen unix: missing path`, `listen unix PATH: path longer than 107
// bytes`.
Result<ListenAddress> ParseListenAddress(const std::string& text, const ListenSyntax& syntax);

}  // namespace kestrun::base
