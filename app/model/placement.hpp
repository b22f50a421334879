// Whether the app runs from where its service can start it.
#pragma once

#include <string_view>

namespace kestrun::app {

// True when `appPath` lies inside `folder` (given with its trailing slash:
// the folder's own name, or a sibling whose name merely begins the same
// way, does not count), else when `anywhere`.
bool inApplications(std::string_view appPath, std::string_view folder, bool anywhere);

// The same for this process under the platform profile: always true where
// the profile has no placement alert; else `anywhere` when the profile's
// override variable is set (to any value, the empty one included).
bool inApplications(std::string_view appPath, std::string_view folder);

}  // namespace kestrun::app
