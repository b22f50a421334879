// "host:port" texts: the one splitter for listen addresses, targets and
// dial addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kestrun::base
