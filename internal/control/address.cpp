/*
 * Maps a configuration directory to the socket path on which agent and commands meet. Address
 * tries the system-wide pair first, then a socket inside the directory, and hashes the directory's
 * name only when that path is too long. The joined paths go through the lexical CleanPath, which
 * never looks at the disk, so symbolic links are not resolved.
 */
#include "control/address.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "control/socket_owner.hpp"

namespace kestrun::control {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../x" stays whole, while "a/../../x"
      // becomes "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this, the added slash would turn a relative name into a rooted one.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::optional<std::string> daemonAddress(std::string_view configDir) {
  if (configDir == systemConfigDir()) return std::string(systemSocketPath());
  return std::nullopt;
}

std::string Address(std::string_view configDir) {
  if (auto sys = daemonAddress(configDir)) return *sys;
  std::string joined = JoinPath(configDir, socketName);
  if (joined.size() <= longestPath) return joined;

  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the bytes as given, not cleaned: "/x" and "/x/" yield different names, so both sides
  // must spell the directory alike.
  SHA256(reinterpret_cast<const unsigned char*>(configDir.data()), configDir.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = "kestrun-agent-";
  for (int k = 0; k < 6; ++k) {
    name += hex[digest[k] >> 4];
    name += hex[digest[k] & 0xF];
  }
  name += ".sock";
  return JoinPath(fallbackSocketDir(), name);
}

std::string fallbackSocketDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The stat must succeed before checkPrivateDir reads st; an empty error from it means the
  // directory passed.
  if (run != nullptr && run[0] == '/' && ::stat(run, &st) == 0 && !checkPrivateDir(run, st)) return CleanPath(run);
  return tempSocketDir();
}

std::string tempSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string_view dir = (tmp != nullptr && *tmp != '\0') ? std::string_view(tmp) : std::string_view("/tmp");
  // sendRequest compares this text with the address's directory to decide whether to check
  // privacy.
  return JoinPath(dir, "kestrun-agent-" + std::to_string(::geteuid()));
}

}  // namespace kestrun::control
