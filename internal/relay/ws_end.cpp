#include "relay/ws_end.hpp"

#include "base/utf8.hpp"

namespace kestrun::relay {

websocket::close_reason CloseReason(std::uint16_t code, std::string_view reason) {
  constexpr std::size_t maxLen = 123;
  reason = base::utf8::Truncate(reason, maxLen);
  websocket::close_reason cr;
  cr.code = code;
  cr.reason.assign(reason.data(), reason.size());
  return cr;
}

}  // namespace kestrun::relay
