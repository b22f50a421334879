// The version line: which source the executable was built from.
#pragma once

#include <string>

namespace kestrun::agentcmd {

// What the build recorded about its source; empty texts were not recorded.
struct BuildInfo {
  bool recorded = false;  // false: the executable carries no build information
  std::string revision;   // the commit hash
  std::string modified;   // "true" when the tree had uncommitted changes
  std::string time;       // the commit time, RFC 3339 in UTC ("...Z")
};

// "kestrun-agent " + the first 12 characters of the revision (or "unknown")
// + "+changes" when modified is "true" + " " and the time when recorded;
// "kestrun-agent (unknown build)" when nothing was recorded.
std::string versionLine(const BuildInfo& info);

// This executable's build information and version line.
BuildInfo embeddedBuildInfo();
std::string version();

}  // namespace kestrun::agentcmd
