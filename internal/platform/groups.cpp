#include "platform/groups.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

namespace kestrun::platform {

namespace {
// getgrnam_r's buffer: grown on ERANGE up to this, enough for a group with
// thousands of members.
constexpr std::size_t groupBufferLimit = std::size_t{1} << 20;
}  // namespace

std::optional<unsigned> groupID(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    group g{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < groupBufferLimit) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr) return std::nullopt;
    return static_cast<unsigned>(found->gr_gid);
  }
}

}  // namespace kestrun::platform
