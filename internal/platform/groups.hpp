// Looking up the system's groups.
#pragma once

#include <optional>
#include <string>

namespace kestrun::platform {

// The number of the group called `name` in the system's group database,
// or nothing when there is no such group (or the database cannot be read).
std::optional<unsigned> groupID(const std::string& name);

}  // namespace kestrun::platform
