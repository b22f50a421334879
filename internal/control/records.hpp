// The JSON records of the control channel.
//
// One Request goes from a local tool to the agent and one Response comes
// back, each a single compact JSON object followed by a line feed. Members
// are written in the order listed below and the optional ones are left out
// when empty; strings use the system's JSON escapes (<, >, &, U+2028 and
// U+2029 as \u escapes). Readers match keys without regard to letter case
// and ignore unknown keys; JSON null reads as the empty record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/format.hpp"

namespace kestrun::control {

// {"op":…,"device":…}; device only when not empty.
struct Request {
  std::string Op;
  std::string Device;  // the name or fingerprint prefix for "revoke"
  bool operator==(const Request&) const = default;
};

// What the agent reports about itself.
// {"online","id","name","target","proto","relay","setup"}; setup only when
// not empty.
struct Status {
  bool Online = false;
  std::string ID;
  std::string Name;
  std::string Target;
  std::string Proto;
  std::string Relay;
  std::string Setup;  // empty, or "screen-sharing-off"
};

// A paired phone as reported (not the stored record):
// {"name","fingerprint","paired"}, all always written. The zero time is
// written as 0001-01-01T00:00:00Z and read back as the zero time.
struct Device {
  std::string Name;
  std::string Fingerprint;
  base::TimePoint Paired;
};

// {"error","status","invite","expires","devices"}; each only when not
// empty (status when present, expires when not the zero time, devices when
// it has an element). The server never sets Error together with another
// member.
struct Response {
  std::string Error;
  std::optional<control::Status> Status;
  std::string Invite;
  base::TimePoint Expires;
  std::vector<control::Device> Devices;
};

// Compact JSON, without the line feed.
std::string Encode(const Request& r);
std::string Encode(const Response& r);

// Decoding of one parsed JSON value. Anything but an object or null, or a
// member of the wrong type, is an error.
base::Result<Request> DecodeRequest(const boost::json::value& v);
base::Result<Response> DecodeResponse(const boost::json::value& v);

}  // namespace kestrun::control
