// The two lines of a pairing exchange, each one JSON object and a line feed
// inside TLS, and the cleaning of the name a phone gives itself.
//
//   phone → computer  {"secret":"<b64 of the invite's secret>","name":"…"}
//   computer → phone  {"ok":true,"name":"…","proto":"vnc"}
//                     {"ok":false,"error":"…"}
//
// Readers match keys without regard to letter case and ignore unknown keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrun::session {

// The longest line either side reads, line feed included.
inline constexpr std::size_t pairingLineLimit = 4096;

// The phone's request.
struct Request {
  std::string Secret;  // the invite's secret, base64url without padding
  std::string Name;    // the phone's name as its user sees it

  // The JSON object (both keys always written), without the line feed.
  std::string Encode() const;
  // A JSON object (or null) whose "secret" and "name", when present, are
  // strings.
  static base::Result<Request> Decode(std::string_view text);
  bool operator==(const Request&) const = default;
};

// The computer's answer.
struct Response {
  bool OK = false;
  std::string Name;   // on success, the computer's name (omitted when empty)
  std::string Proto;  // on success, "rdp" or "vnc" (omitted when empty)
  std::string Error;  // on failure, a message for the user (omitted when empty)

  std::string Encode() const;
  static base::Result<Response> Decode(std::string_view text);
  bool operator==(const Response&) const = default;
};

// The name to store for a phone: white space trimmed from both ends, then
// every character below 32 and 127 removed, then cut to 64 code points;
// "phone" when nothing is left.
std::string deviceName(std::string_view s);

}  // namespace kestrun::session
