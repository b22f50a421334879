#include "version/version.hpp"

namespace kestrun::version {

// Defined in the source that the build generates (cmake/version.cmake).
namespace buildinfo {
extern const bool recorded;
extern const char revision[];
extern const char modified[];
extern const char commitTime[];
extern const char release[];
}  // namespace buildinfo

namespace {
// Enough of a commit hash to name it among people.
constexpr std::size_t shortRevision = 12;
}  // namespace

std::string Text(const BuildInfo& info) {
  if (!info.recorded) return "unknown";
  std::string text = !info.release.empty() ? info.release
                     : info.revision.empty() ? std::string("unknown")
                                             : info.revision.substr(0, shortRevision);
  if (info.modified == "true") text += "+changes";
  return text;
}

std::string Line(std::string_view program, const BuildInfo& info) {
  std::string line = std::string(program) + " ";
  if (!info.recorded) return line + "(unknown build)";
  line += Text(info);
  if (!info.time.empty()) line += " " + info.time;
  return line;
}

BuildInfo Embedded() {
  return BuildInfo{buildinfo::recorded, buildinfo::revision, buildinfo::modified, buildinfo::commitTime,
                   buildinfo::release};
}

}  // namespace kestrun::version
