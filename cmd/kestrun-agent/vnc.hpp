// Screen sharing set up by the agent: enable-vnc, vnc-server and
// disable-vnc. On Linux (vnc_linux.cpp) they run x11vnc for the graphical
// session on 127.0.0.1 only, behind a VNC password kept in the
// configuration directory; elsewhere (vnc_darwin.cpp) they fail with the
// profile's notHereVNC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common.hpp"

namespace kestrun::agentcmd {

// The password file in the configuration directory, in the format of
// `x11vnc -storepasswd` (8 bytes), mode 0600.
inline constexpr char vncPasswordName[] = "vnc.passwd";
// The systemd user unit enable-vnc installs.
inline constexpr char vncUnitName[] = "kestrun-vnc.service";
inline constexpr std::int64_t defaultVNCPort = 5900;
// Length of a password made when the file is missing: the most a VNC
// password can hold.
inline constexpr std::size_t vncPasswordLength = 8;
// How long x11vnc has to stop after SIGTERM before it is killed.
inline constexpr std::chrono::seconds vncStopWait{5};
// How long enable-vnc waits for the server to answer after starting it.
inline constexpr std::chrono::seconds vncStartWait{20};

// The 8 bytes a VNC password file holds for `password` (at most 8
// characters; longer ones are cut, as every VNC server does), and back.
std::string vncPasswordFile(std::string_view password);
base::Result<std::string> vncPasswordOf(std::string_view file);

// The password in dir/vnc.passwd; when the file is missing, a new random
// one (letters and digits), written there (dir made 0700 when missing)
// with mode 0600. `made` tells which.
base::Result<std::string> loadOrMakeVNCPassword(const std::string& dir, bool& made);

base::Error vncServerCommand(const Args& args);
base::Error enableVNCCommand(const Args& args);
base::Error disableVNCCommand(const Args& args);

}  // namespace kestrun::agentcmd
