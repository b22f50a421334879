#include "platform/profile.hpp"

namespace kestrun::platform {

// The directories are the ones systemd's StateDirectory=, LogsDirectory=
// and RuntimeDirectory= make (deploy/systemd/kestrun-agent.service).
constinit const Profile linuxProfile{
    .name = "linux",
    .systemConfigDir = "/var/lib/kestrun-agent",
    .systemSocketPath = "/run/kestrun-agent/agent.sock",
    .logDir = "/var/log/kestrun-agent",
    // A system group of the administrators' choosing (`adduser NAME kestrun`);
    // Debian has no fixed administrators' group.
    .adminGroupName = "kestrun",
    .adminGroupID = 0,
    .adminGroupMissing = "group \"kestrun\" does not exist: only root can use the control socket",
    .adminOnlyMessage = "only root and members of the kestrun group can pair or remove phones on this computer",
    .noPhonesHint = "No phones paired. Pair one with: kestrun-agent run -pair",
    .noPhonesServiceHint = "No phones paired. Pair one with: kestrun-agent pair",
    .clientPairHelp = "pairing `URI` printed by kestrun-agent pair or kestrun-agent run -pair",
    .vncArticle = "a",
    .vncCommands = true,
    .notHereVNC = "",
    // Runs from wherever it was installed.
    .placementAlert = false,
    .placementOverride = "",
    .placementTitle = "",
    .placementText = "",
    .sharingHint = "Any VNC server on 127.0.0.1:5900 works; \"Turn On Screen Sharing…\" sets one up.",
    .statusNote = "Kestrun Agent's icon in the tray has the same commands. If the tray is too full to show it, open "
                  "Kestrun Agent again to get this window.",
};

}  // namespace kestrun::platform
