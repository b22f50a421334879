/*
 * Decides whether the app runs from its proper folder by comparing the start of its path, unless
 * the platform profile or an environment variable lifts that demand.
 */
#include "model/placement.hpp"

#include <cstdlib>
#include <string>

#include "platform/profile.hpp"

namespace kestrun::app {

bool inApplications(std::string_view appPath, std::string_view folder, bool anywhere) {
  if (!folder.empty() && appPath.substr(0, folder.size()) == folder) return true;
  return anywhere;
}

bool inApplications(std::string_view appPath, std::string_view folder) {
  const platform::Profile& p = platform::current();
  if (!p.placementAlert) return true;
  const std::string var(p.placementOverride);
  // Being set is enough, even to an empty value.
  return inApplications(appPath, folder, !var.empty() && std::getenv(var.c_str()) != nullptr);
}

}  // namespace kestrun::app
