// Whether the app runs from where its service can start it.
#pragma once

#include <string_view>

namespace kestrun::app {

// Set (to any value, the empty one included) to run the app from anywhere.
inline constexpr char anywhereVariable[] = "KESTRUN_AGENT_ANYWHERE";

// True when `appPath` lies inside `folder` (given with its trailing slash:
// the folder's own name, or a sibling whose name merely begins the same
// way, does not count), else when `anywhere` (the variable is set).
bool inApplications(std::string_view appPath, std::string_view folder, bool anywhere);

// The same for this process: `anywhere` from its environment.
bool inApplications(std::string_view appPath, std::string_view folder);

}  // namespace kestrun::app
