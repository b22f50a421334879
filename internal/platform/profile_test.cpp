/*
 * Compares both plain-data platform profiles with expected values and tries the group lookup. The
 * two value tests list the text fields as rows for ExpectValues and check the group number and the
 * two flags one by one. Both profiles are tested on whichever platform this runs, so a text
 * changed in a profile has to be changed here as well. A further test checks which of the two
 * current() returns.
 */
#include "platform/profile.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/groups.hpp"

namespace kestrun::platform {
namespace {

// One text field to check. `what` is printed on a mismatch, since the compared strings alone would
// not say which field is wrong.
struct Value {
  const char* what;
  std::string_view got;
  std::string_view want;
};

// N is deduced from the array, so a new row needs no count. EXPECT rather than ASSERT lets one run
// report every wrong field.
template <std::size_t N>
void ExpectValues(const Value (&values)[N]) {
  for (const Value& v : values) EXPECT_EQ(v.got, v.want) << v.what;
}

// The macOS profile is not built here; its values must still be the ones
// the macOS program uses, to the byte.
TEST(Profile, DarwinKeepsTheMacValues) {
  const Profile& p = darwinProfile;
  const Value values[] = {
      {"name", p.name, "darwin"},
      {"systemConfigDir", p.systemConfigDir, "/Library/Application Support/Kestrun"},
      {"systemSocketPath", p.systemSocketPath, "/var/run/kestrun-agent/agent.sock"},
      {"logDir", p.logDir, "/Library/Logs/Kestrun"},
      {"adminGroupName", p.adminGroupName, ""},
      {"adminOnlyMessage", p.adminOnlyMessage, "only an administrator can pair or remove phones on this Mac"},
      {"noPhonesHint", p.noPhonesHint, "No phones paired. Pair one with: kestrun-agent run -pair"},
      {"noPhonesServiceHint", p.noPhonesServiceHint, "No phones paired. Pair one with: kestrun-agent run -pair"},
      {"clientPairHelp", p.clientPairHelp, "pairing URI printed by `kestrun-agent run -pair`"},
      {"vncArticle", p.vncArticle, "an"},
      {"notHereVNC", p.notHereVNC, "this command is available only on Linux"},
      {"placementOverride", p.placementOverride, "KESTRUN_AGENT_ANYWHERE"},
      {"placementTitle", p.placementTitle, "Move Kestrun Agent to the Applications folder"},
      {"placementText", p.placementText,
       "Kestrun Agent keeps this Mac reachable with a service that runs from inside the app, so the app has to stay "
       "in Applications. Drag it there, then open it from Applications."},
      {"sharingHint", p.sharingHint,
       "Remote Management also works. Sign in with your macOS account name and password; a legacy VNC password is "
       "not needed."},
      {"statusNote", p.statusNote,
       "Kestrun Agent's icon in the menu bar has the same commands. If the menu bar is too full to show it, open "
       "Kestrun Agent again to get this window."},
      {"adminGroupMissing", p.adminGroupMissing, ""},
  };
  ExpectValues(values);
  // The number and the flags are not text, so they stay out of the table. With an empty
  // adminGroupName this number is the group itself, not a fallback.
  EXPECT_EQ(p.adminGroupID, 80u);
  EXPECT_FALSE(p.vncCommands);
  EXPECT_TRUE(p.placementAlert);
}

TEST(Profile, LinuxHasTheLinuxPathsGroupAndTexts) {
  const Profile& p = linuxProfile;
  const Value values[] = {
      {"name", p.name, "linux"},
      {"systemConfigDir", p.systemConfigDir, "/var/lib/kestrun-agent"},
      {"systemSocketPath", p.systemSocketPath, "/run/kestrun-agent/agent.sock"},
      {"logDir", p.logDir, "/var/log/kestrun-agent"},
      {"adminGroupName", p.adminGroupName, "kestrun"},
      {"adminOnlyMessage", p.adminOnlyMessage,
       "only root and members of the kestrun group can pair or remove phones on this computer"},
      {"noPhonesHint", p.noPhonesHint, "No phones paired. Pair one with: kestrun-agent run -pair"},
      {"noPhonesServiceHint", p.noPhonesServiceHint, "No phones paired. Pair one with: kestrun-agent pair"},
      {"clientPairHelp", p.clientPairHelp, "pairing `URI` printed by kestrun-agent pair or kestrun-agent run -pair"},
      {"vncArticle", p.vncArticle, "a"},
      {"notHereVNC", p.notHereVNC, ""},
      {"placementOverride", p.placementOverride, ""},
      {"placementTitle", p.placementTitle, ""},
      {"placementText", p.placementText, ""},
      {"sharingHint", p.sharingHint, "Any VNC server on 127.0.0.1:5900 works; \"Turn On Screen Sharing…\" sets one up."},
      {"statusNote", p.statusNote,
       "Kestrun Agent's icon in the tray has the same commands. If the tray is too full to show it, open Kestrun Agent "
       "again to get this window."},
      {"adminGroupMissing", p.adminGroupMissing,
       "group \"kestrun\" does not exist: only root can use the control socket"},
  };
  ExpectValues(values);
  // Here the number is only the fallback for when the kestrun group does not exist; 0 is root's
  // group.
  EXPECT_EQ(p.adminGroupID, 0u);
  EXPECT_TRUE(p.vncCommands);
  EXPECT_FALSE(p.placementAlert);
  // Nothing the Linux user reads names the other platform.
  for (const Value& v : values) {
    // The search covers the rows of the table, so a text field added to Profile is checked only
    // once it has a row above.
    EXPECT_EQ(std::string(v.got).find("Mac"), std::string::npos) << v.what;
    EXPECT_EQ(std::string(v.got).find("menu bar"), std::string::npos) << v.what;
  }
}

TEST(Profile, TheBuildPicksThisPlatformsProfile) {
#if defined(__APPLE__)
  // Comparing addresses shows that current() returns the profile object itself and not a copy with
  // equal values.
  EXPECT_EQ(&current(), &darwinProfile);
#else
  EXPECT_EQ(&current(), &linuxProfile);
#endif
}

TEST(Groups, LooksUpByName) {
  // 0 is a real group number, which is why a missing group has to come back as nullopt and not as
  // 0.
  EXPECT_EQ(groupID("root"), std::optional<unsigned>(0));
  EXPECT_EQ(groupID("kestrun-no-such-group"), std::nullopt);
}

}  // namespace
}  // namespace kestrun::platform
