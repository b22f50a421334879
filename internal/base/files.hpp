// Small file-system helpers shared by the packages that keep files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrun::base {

// "OP PATH: reason" for the system error `err`, carrying its code, as in
// "open /x/devices.json: Permission denied".
Error PathError(std::string_view op, const std::string& path, int err);

// The directory part of `path`: "." when it has none, "/" for a file at
// the root.
std::string DirOf(const std::string& path);

// True when `path` names a directory (following symbolic links).
bool IsDir(const std::string& path);

}  // namespace kestrun::base
