// The app's side of the control channel's JSON records.
//
// Narrower than the agent's records (control/records.hpp): the app reads
// only what it shows. Every member of a Response may be missing or null;
// inside `status` and each element of `devices` the listed members are
// required, and one that is missing, null or of the wrong type makes the
// whole reply unreadable. Keys the app does not list are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrun::app {

// {"op":…,"device":…}; device only when present.
struct Request {
  std::string op;  // "status", "devices", "pair" or "revoke"
  std::optional<std::string> device;  // the phone's fingerprint for "revoke"
};

struct Status {
  bool online = false;
  std::string name;
  std::string target;
  std::string proto;
  std::optional<std::string> setup;  // "screen-sharing-off" when the target does not answer
  bool operator==(const Status&) const = default;
};

// A paired phone; its identity in lists is its fingerprint.
struct Phone {
  std::string name;
  std::string fingerprint;
  bool operator==(const Phone&) const = default;
};

struct Response {
  std::optional<std::string> error;
  std::optional<app::Status> status;
  std::optional<std::vector<Phone>> devices;
  std::optional<std::string> invite;
  std::optional<std::string> expires;  // as the agent wrote it; see parseExpires
};

// Compact JSON of `r`, without the line feed.
std::string Encode(const Request& r);

// Parses and decodes one reply (trailing white space, the line feed
// included, is allowed). A decoding error names what could not be read.
base::Result<Response> DecodeResponse(std::string_view text);

}  // namespace kestrun::app
