// The request paths the relay serves:
//   /v1/agent/ID                 an agent's control connection
//   /v1/agent/ID/session/SID     an agent joining session SID
//   /v1/connect/ID, /v1/pair/ID  a client asking for a session with agent ID
#pragma once

#include <string>
#include <string_view>

namespace kestrun::relay {

struct Target {
  enum Kind { none, control, join, pair, connect } kind = none;
  std::string id;   // agent ID
  std::string sid;  // session ID (join)
};

// The target of `path` (without its query); kind none for any other path,
// including one with an empty segment or a trailing slash.
Target ParseTarget(std::string_view path);

// The path of a request target: what comes before its query.
inline std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace kestrun::relay
