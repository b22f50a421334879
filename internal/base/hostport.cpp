#include "base/hostport.hpp"

#include <sys/un.h>

#include <filesystem>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "base/format.hpp"

namespace kestrun::base {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where '[' and ']' may no longer appear
  // A colon was found, so addr is not empty and front() is valid.
  if (addr.front() == '[') {
    auto end = addr.find(']');
    // The bracket must close right before the last colon: in "[::1]:80" end is 4 and colon is 5.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = addr.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (addr.find('[', noOpen) != std::string_view::npos) return std::nullopt;
  if (addr.find(']', noClose) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<unsigned short> ParsePort(std::string_view port) {
  // Five digits at most keep p within 99999, so the sum cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

namespace {

constexpr std::string_view unixScheme = "unix:";
// sun_path holds the path and its terminating NUL.
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

Result<boost::asio::ip::tcp::endpoint> tcpEndpoint(const std::string& text, const ListenSyntax& syntax) {
  auto hp = SplitHostPort(text);
  if (!hp) return NewError(syntax.what + " " + Quote(text) + ": " + syntax.missingPort);
  auto port = ParsePort(hp->port);
  if (!port) return NewError(syntax.what + " " + Quote(text) + ": " + syntax.badPort);
  std::string host = hp->host;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return NewError(syntax.what + " " + Quote(text) + ": not an IP address");
  return boost::asio::ip::tcp::endpoint(addr, *port);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text, const ListenSyntax& syntax) {
  ListenAddress out;
  if (!syntax.unixPaths || !text.starts_with(unixScheme)) {
    auto ep = tcpEndpoint(text, syntax);
    if (!ep) return ep.error();
    out.tcp = *ep;
    return out;
  }
  std::filesystem::path p(text.substr(unixScheme.size()));
  if (p.empty()) return NewError("listen unix: missing path");
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return FromCode(ec, "listen unix " + p.string() + ": " + ec.message());
    p = cwd / p;
  }
  out.socketPath = p.lexically_normal().string();
  if (out.socketPath.size() > maxSocketPath) {
    return NewError("listen unix " + out.socketPath + ": path longer than " + std::to_string(maxSocketPath) +
                    " bytes");
  }
  return out;
}

}  // namespace kestrun::base
