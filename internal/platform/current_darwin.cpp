/*
 * Makes current() return the macOS profile in a macOS build.
 */
#include "platform/profile.hpp"

namespace kestrun::platform {

const Profile& current() { return darwinProfile; }

}  // namespace kestrun::platform
