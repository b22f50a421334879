/*
 * Refuses the three VNC commands without looking at their arguments; each returns the error
 * notHere makes from the current platform profile's text.
 */
#include <string>

#include "platform/profile.hpp"
#include "vnc.hpp"

namespace kestrun::agentcmd {

namespace {
base::Error notHere() { return base::NewError(std::string(platform::current().notHereVNC)); }
}  // namespace

base::Error vncServerCommand(const Args&) { return notHere(); }
base::Error enableVNCCommand(const Args&) { return notHere(); }
base::Error disableVNCCommand(const Args&) { return notHere(); }

}  // namespace kestrun::agentcmd
