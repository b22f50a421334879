// Small file-system helpers shared by the packages that keep files.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// What MkdirAll reports for a part of the path that exists but is not a
// directory: "mkdir PATH: Not a directory" or "mkdir PATH: File exists".
enum class InTheWay { notDir, exists };

// Creates `dir` and its missing parents; each directory made here gets
// exactly `mode` (whatever the umask), existing ones are left as they are.
Error MkdirAll(const std::string& dir, mode_t mode = 0700, InTheWay clash = InTheWay::notDir);

// The whole content of the file at `path`, at most `limit` bytes: a longer
// file is the error "read PATH: file too large". A missing file is an
// error with the ENOENT code ("open PATH: No such file or directory").
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

// Writes all of `data` to `fd`; errors name `path`.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Replaces the file at `path` with `data` so that a crash, a kill or a full
// disk leaves either the old file or the new one, complete: the data goes
// to path + ".tmp" (mode `mode`), is flushed to the disk and renamed over
// `path`, and the directory is flushed. The directory must exist. On
// failure the old file is untouched and the temporary file removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kestrun::base
