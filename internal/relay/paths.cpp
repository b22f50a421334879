/*
 * Splits what follows "/v1/" at the slashes and picks the target by segment count and fixed words,
 * so "/v1/agent/A/session/S" gives four segments and a join with id A and sid S.
 */
#include "relay/paths.hpp"

namespace kestrun::relay {

Target ParseTarget(std::string_view path) {
  Target t;
  constexpr std::string_view prefix = "/v1/";
  if (path.substr(0, prefix.size()) != prefix) return t;
  path.remove_prefix(prefix.size());
  std::string_view seg[5];
  std::size_t n = 0;
  while (true) {
    // Five segments are stored and another follows, so no known form can match.
    if (n == 5) return t;
    std::size_t slash = path.find('/');
    seg[n++] = path.substr(0, slash);
    if (seg[n - 1].empty()) return t;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (n == 2 && seg[0] == "agent") {
    t.kind = Target::control;
  } else if (n == 4 && seg[0] == "agent" && seg[2] == "session") {
    t.kind = Target::join;
    t.sid = std::string(seg[3]);
  } else if (n == 2 && seg[0] == "pair") {
    t.kind = Target::pair;
  } else if (n == 2 && seg[0] == "connect") {
    t.kind = Target::connect;
  } else {
    return t;
  }
  t.id = std::string(seg[1]);
  return t;
}

}  // namespace kestrun::relay
