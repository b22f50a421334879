#include "model/placement.hpp"

#include <cstdlib>

namespace kestrun::app {

bool inApplications(std::string_view appPath, std::string_view folder, bool anywhere) {
  if (!folder.empty() && appPath.substr(0, folder.size()) == folder) return true;
  return anywhere;
}

bool inApplications(std::string_view appPath, std::string_view folder) {
  return inApplications(appPath, folder, std::getenv(anywhereVariable) != nullptr);
}

}  // namespace kestrun::app
