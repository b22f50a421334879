// Where a running agent's control socket lives.
//
// The system-wide agent (configuration in systemConfigDir) always uses
// systemSocketPath. Any other configuration directory gets "agent.sock"
// inside it, unless that path is too long for a Unix socket address; then
// the socket goes to a directory of the user's own under a name derived from
// the configuration directory, so that the agent and the commands still
// meet as long as they see the same XDG_RUNTIME_DIR and TMPDIR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile.hpp"

namespace kestrun::control {

// The system-wide agent's configuration directory and its socket, as the
// platform profile has them.
inline std::string_view systemConfigDir() { return platform::current().systemConfigDir; }
inline std::string_view systemSocketPath() { return platform::current().systemSocketPath; }
inline constexpr std::string_view socketName = "agent.sock";
// The longest joined path used as it is; 100 bytes or more are replaced.
inline constexpr std::size_t longestPath = 99;
// The group that owns the system socket and its directory when no other is
// given (the service looks up the profile's named group when it starts).
inline unsigned adminGID() { return platform::current().adminGroupID; }

// The socket path for `configDir`:
//   - systemSocketPath when configDir is systemConfigDir byte for byte (a
//     trailing slash is another directory);
//   - else the cleaned join of configDir and "agent.sock" when it is at most
//     longestPath bytes;
//   - else fallbackSocketDir() joined with "kestrun-agent-" + the first 6
//     bytes of SHA-256(configDir) in lower-case hex + ".sock".
// The environment and the directories are read at each call.
std::string Address(std::string_view configDir);

// Where the sockets of long paths go: XDG_RUNTIME_DIR when it is set to an
// absolute path of a directory (links followed) that the effective user
// owns with mode 0700 exactly (checkPrivateDir in socket_owner.hpp), else
// tempSocketDir(). A relative XDG_RUNTIME_DIR is ignored: the agent and the
// commands may run in different working directories.
std::string fallbackSocketDir();

// TMPDIR (when set and not empty, else "/tmp") joined with "kestrun-agent-"
// + the effective user's number, as in "/tmp/kestrun-agent-501". Listen
// makes this directory (0700) and refuses to use it unless it is private;
// Call checks it the same way before connecting.
std::string tempSocketDir();

// systemSocketPath when configDir is exactly systemConfigDir.
std::optional<std::string> daemonAddress(std::string_view configDir);

// Lexical path cleaning: repeated separators, "." elements and ".." elements
// with what they cancel are removed, ".." at the start of a rooted path is
// dropped, a trailing separator goes; an empty result is ".".
std::string CleanPath(std::string_view path);

// CleanPath(dir + "/" + name), with an empty dir giving just the cleaned name.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kestrun::control
