// The JSON records of the control channel.
//
// One Request goes from a local tool to the agent and one Response comes
// back, each a single compact JSON object followed by a line feed. Members
// are written in the order listed below and the optional ones are left out
// when empty; strings use the system's JSON escapes (<, >, &, U+2028 and
// U+2029 as \u escapes). Readers match keys without regard to letter case
// and ignore unknown keys; JSON null reads as the empty record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/format.hpp"

namespace kestrun::control {

// {"op":…,"device":…,"for":N,"session":…,"limit":N}; each but op only when
// not empty or zero.
struct Request {
  std::string Op;
  std::string Device{};  // the name or fingerprint prefix for "revoke"
  // "pair": how long the phone stays paired, in seconds (0: for good).
  std::int64_t For = 0;
  std::string Session{};   // "end": the session's tag
  std::int64_t Limit = 0;  // "history": at most this many (0: the most there are)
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
  bool operator==(const Status&) const = default;
};

// A paired phone as reported (not the stored record):
// {"name","fingerprint","paired","expires"}, expires only when set, the
// others always written. The zero time is written as 0001-01-01T00:00:00Z
// and read back as the zero time.
struct Device {
  std::string Name;
  std::string Fingerprint;
  base::TimePoint Paired;
  base::TimePoint Expires{};  // the zero time: paired for good
  friend bool operator==(const Device& a, const Device& b) {
    return a.Name == b.Name && a.Fingerprint == b.Fingerprint && a.Paired.t == b.Paired.t &&
           a.Paired.offset_seconds == b.Paired.offset_seconds && a.Expires.t == b.Expires.t &&
           a.Expires.offset_seconds == b.Expires.offset_seconds;
  }
};

// A session open now: {"id","name","fingerprint","since","up","down"}, all
// always written. id is the session's 8-character log tag; up counts the
// bytes from the phone delivered to the local server, down the bytes back.
struct Session {
  std::string ID;
  std::string Name;
  std::string Fingerprint;
  base::TimePoint Since;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  bool operator==(const Session& o) const {
    return ID == o.ID && Name == o.Name && Fingerprint == o.Fingerprint && Since.t == o.Since.t &&
           Since.offset_seconds == o.Since.offset_seconds && Up == o.Up && Down == o.Down;
  }
};

// How a session ended, as its history line says.
inline constexpr std::string_view endedClosed = "closed";           // either side ended it
inline constexpr std::string_view endedRevoked = "revoked";         // its device was revoked
inline constexpr std::string_view endedByOwner = "ended";           // ended through "end"
inline constexpr std::string_view endedFailed = "failed";           // an error ended it
inline constexpr std::string_view endedStopped = "agent stopped";   // the agent stopped

// A session that has ended: {"id","name","fingerprint","since","until",
// "up","down","ended"}, all always written; ended is one of the texts above.
struct PastSession {
  std::string ID;
  std::string Name;
  std::string Fingerprint;
  base::TimePoint Since;
  base::TimePoint Until;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::string Ended;
  bool operator==(const PastSession& o) const {
    return ID == o.ID && Name == o.Name && Fingerprint == o.Fingerprint && Since.t == o.Since.t &&
           Since.offset_seconds == o.Since.offset_seconds && Until.t == o.Until.t &&
           Until.offset_seconds == o.Until.offset_seconds && Up == o.Up && Down == o.Down && Ended == o.Ended;
  }
};

// {"error","status","invite","expires","devices","sessions","history"};
// each only when not empty (status when present, expires when not the zero
// time, the lists when they have an element). The server never sets Error
// together with another member.
struct Response {
  std::string Error;
  std::optional<control::Status> Status;
  std::string Invite;
  base::TimePoint Expires;
  std::vector<control::Device> Devices;
  std::vector<control::Session> Sessions;
  std::vector<control::PastSession> History;
};

// Compact JSON, without the line feed.
std::string Encode(const Request& r);
std::string Encode(const Response& r);

// The records alone, as the commands' -json prints them: compact JSON with
// the members in the order above, without the line feed. A list is an
// array, [] when empty.
std::string EncodeStatus(const Status& s);
std::string EncodeDevices(const std::vector<Device>& list);
std::string EncodeSessions(const std::vector<Session>& list);
std::string EncodeHistory(const std::vector<PastSession>& list);
// One ended session as one compact object (a line of the history file).
std::string Encode(const PastSession& s);
base::Result<PastSession> DecodePastSession(const boost::json::value& v);

// Decoding of one parsed JSON value. Anything but an object or null, or a
// member of the wrong type, is an error.
base::Result<Request> DecodeRequest(const boost::json::value& v);
base::Result<Response> DecodeResponse(const boost::json::value& v);

// A Response as the tray app reads it: what it shows, with every member's
// presence kept. Each member may be missing or null (left empty). Inside
// `status` the members online, name, target and proto are required, inside
// each element of `devices` name and fingerprint: one that is missing, null
// or of the wrong type makes the whole answer unreadable. The status's id
// and relay and a device's paired are not read (left empty); expires is
// kept as the agent wrote it.
struct Reply {
  std::optional<std::string> Error;
  std::optional<control::Status> Status;
  std::optional<std::vector<control::Device>> Devices;
  std::optional<std::string> Invite;
  std::optional<std::string> Expires;
  // Read as the agent's records are (a member of the wrong type makes the
  // answer unreadable).
  std::optional<std::vector<control::Session>> Sessions;
  std::optional<std::vector<control::PastSession>> History;
};

// Parses and reads one answer (trailing white space, the line feed
// included, is allowed). A failure says what could not be read, as "the
// agent's reply cannot be read: …".
base::Result<Reply> DecodeReply(std::string_view text);

}  // namespace kestrun::control
