// The version of this build: one text, from the source's git history, that
// every program prints and the packages carry.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::version {

// What the build recorded about its source; empty texts were not recorded.
struct BuildInfo {
  bool recorded = false;  // false: the executable carries no build information
  std::string revision;   // the commit hash
  std::string modified;   // "true" when the tree had uncommitted changes
  std::string time;       // the commit time, RFC 3339 in UTC ("...Z")
  // The release: the nearest tag vX.Y.Z (0.0.0 without one), the commits
  // since it and the revision's first 12 characters, "X.Y.Z+N.gREVISION"
  // (cmake/version.cmake). Empty when none could be made.
  std::string release;
};

// PROGRAM + " " + the release (or, without one, the first 12 characters of
// the revision, or "unknown") + "+changes" when modified is "true" + " " and
// the time when recorded; PROGRAM + " (unknown build)" when nothing was
// recorded.
std::string Line(std::string_view program, const BuildInfo& info);

// This executable's build information.
BuildInfo Embedded();

// The version text the packages carry: the release and "+changes" as in the
// line, without the program's name and the time; "unknown" when nothing
// was recorded.
std::string Text(const BuildInfo& info);

}  // namespace kestrun::version
