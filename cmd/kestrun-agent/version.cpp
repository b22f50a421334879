/*
 * Builds the version line by passing the embedded build information and the program's name to
 * version::Line.
 */
#include "version.hpp"

namespace kestrun::agentcmd {

std::string versionLine(const BuildInfo& info) { return version::Line("kestrun-agent", info); }

BuildInfo embeddedBuildInfo() { return version::Embedded(); }

std::string version() { return versionLine(embeddedBuildInfo()); }

}  // namespace kestrun::agentcmd
