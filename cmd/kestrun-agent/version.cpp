#include "version.hpp"

namespace kestrun::agentcmd {

// Defined in the source that the build generates (cmake/version.cmake).
namespace buildinfo {
extern const bool recorded;
extern const char revision[];
extern const char modified[];
extern const char commitTime[];
}  // namespace buildinfo

namespace {
// Enough of a commit hash to name it among people.
constexpr std::size_t shortRevision = 12;
}  // namespace

std::string versionLine(const BuildInfo& info) {
  std::string line = "kestrun-agent ";
  if (!info.recorded) return line + "(unknown build)";
  line += info.revision.empty() ? std::string("unknown") : info.revision.substr(0, shortRevision);
  if (info.modified == "true") line += "+changes";
  if (!info.time.empty()) line += " " + info.time;
  return line;
}

BuildInfo embeddedBuildInfo() {
  return BuildInfo{buildinfo::recorded, buildinfo::revision, buildinfo::modified, buildinfo::commitTime};
}

std::string version() { return versionLine(embeddedBuildInfo()); }

}  // namespace kestrun::agentcmd
