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
// The same, except that the missing parents get exactly `parentMode` and
// only `dir` itself gets `mode`: a private directory under shared ones.
Error MkdirAll(const std::string& dir, mode_t mode, InTheWay clash, mode_t parentMode);

// The whole content of the regular file at `path` (symbolic links are
// followed), at most `limit` bytes. The file is opened without blocking, so
// a FIFO or a device there never holds the caller up, and is checked on the
// opened descriptor: a directory is "read PATH: Is a directory" (EISDIR),
// anything else that is not a regular file "read PATH: not a regular file
// (a FIFO)", and a longer file "read PATH: file too large (limit 1 MiB)". A
// missing file is an error with the ENOENT code ("open PATH: No such file
// or directory").
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

// "64 KiB", "1 MiB" or "1000 bytes": a size as the errors above name it.
std::string SizeText(std::size_t bytes);

// Writes all of `data` to `fd`; errors name `path`.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Replaces the file at `path` with `data` so that a crash, a kill or a full
// disk leaves either the old file or the new one, complete: the data goes
// to a new file of a fresh, unpredictable name beside it
// (path + ".tmp-" + 16 random hexadecimal digits, created exclusively, so
// that nothing already there is opened, followed or waited for), mode
// `mode`, is flushed to the disk and renamed over `path`, and the directory
// is flushed. Temporary files left by a killed writer are ignored. The
// directory must exist. On failure the old file is untouched and the
// temporary file removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// What a file in a configuration directory must be for the program to use
// it, when others must not be able to change it (or, for a key, read it).
enum class Private {
  dir,   // a directory of the user's, writable by no one else
  file,  // a regular file of the user's, writable by no one else
  key,   // a regular file of the user's, readable and writable by no one else
};

// Checks what is at `path` (following symbolic links) against `what`; a
// missing path is no error (it will be created private). The user is the
// process's effective user, so root may use root's. The errors name the
// path and its mode and say what to do, as in
//   "/x/kestrun-agent: writable by other users (mode 0777); chmod 700 it"
//   "/x/identity.pem: readable by other users (mode 0644); chmod 600 it"
//   "/x/devices.json: owned by another user (uid 1001, mode 0600); only your own files are used"
//   "/x/devices.json: not a regular file (a FIFO)"
Error CheckPrivate(const std::string& path, Private what);

}  // namespace kestrun::base
