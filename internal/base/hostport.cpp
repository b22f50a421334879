#include "base/hostport.hpp"

namespace kestrun::base {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where '[' and ']' may no longer appear
  if (addr.front() == '[') {
    auto end = addr.find(']');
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

}  // namespace kestrun::base
