#include "relay/ws_end.hpp"

#include "base/format.hpp"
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

std::string EndText(const beast::error_code& ec, std::chrono::nanoseconds idle_timeout) {
  if (ec == errc::message_too_slow) return "a message was not whole within " + base::DurationText(idle_timeout);
  if (ec == errc::write_stalled) return "it took no data for " + base::DurationText(WriteLimit(idle_timeout));
  return ec.message();
}

}  // namespace kestrun::relay
