// The version line: which source the executable was built from.
#pragma once

#include <string>

#include "version/version.hpp"

namespace kestrun::agentcmd {

using BuildInfo = version::BuildInfo;

// "kestrun-agent " and the rest of the line as version::Line makes it.
std::string versionLine(const BuildInfo& info);

// This executable's build information and version line.
BuildInfo embeddedBuildInfo();
std::string version();

}  // namespace kestrun::agentcmd
