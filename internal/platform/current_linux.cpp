/*
 * Makes current() return the Linux profile in a Linux build.
 */
#include "platform/profile.hpp"

namespace kestrun::platform {

const Profile& current() { return linuxProfile; }

}  // namespace kestrun::platform
