#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kestrun::app {

// The instant of an `expires` text as the agent writes it (RFC 3339 with up
// to nine fraction digits): every run of a point and digits is dropped
// first, so the result is truncated to the whole second. Nothing when what
// remains is not a date-time with "Z" or a ±hh:mm zone.
std::optional<std::chrono::system_clock::time_point> parseExpires(std::string_view text);

}  // namespace kestrun::app
