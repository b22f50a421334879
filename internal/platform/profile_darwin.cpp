/*
 * Holds the macOS values of Profile as constant data, which current() hands out in a macOS build.
 * profile_test.cpp repeats them, so a change here needs the same change there.
 */
#include "platform/profile.hpp"

namespace kestrun::platform {

// constinit rejects an initializer that would have to run at start-up, so other globals can read
// the profile while they are being set up. With adminGroupName empty, adminGroupID is the group
// itself and no lookup can fail, hence the empty adminGroupMissing.
constinit const Profile darwinProfile{
    .name = "darwin",
    .systemConfigDir = "/Library/Application Support/Kestrun",
    .systemSocketPath = "/var/run/kestrun-agent/agent.sock",
    .logDir = "/Library/Logs/Kestrun",
    // The system's "admin" group.
    .adminGroupName = "",
    .adminGroupID = 80,
    .adminGroupMissing = "",
    .adminOnlyMessage = "only an administrator can pair or remove phones on this Mac",
    .noPhonesHint = "No phones paired. Pair one with: kestrun-agent run -pair",
    .noPhonesServiceHint = "No phones paired. Pair one with: kestrun-agent run -pair",
    .clientPairHelp = "pairing URI printed by `kestrun-agent run -pair`",
    .vncArticle = "an",
    .vncCommands = false,
    .notHereVNC = "this command is available only on Linux",
    .placementAlert = true,
    .placementOverride = "KESTRUN_AGENT_ANYWHERE",
    .placementTitle = "Move Kestrun Agent to the Applications folder",
    .placementText = "Kestrun Agent keeps this Mac reachable with a service that runs from inside the app, so the app "
                     "has to stay in Applications. Drag it there, then open it from Applications.",
    .sharingHint = "Remote Management also works. Sign in with your macOS account name and password; a legacy VNC "
                   "password is not needed.",
    .statusNote = "Kestrun Agent's icon in the menu bar has the same commands. If the menu bar is too full to show "
                  "it, open Kestrun Agent again to get this window.",
};

}  // namespace kestrun::platform
