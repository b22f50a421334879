// The values that differ between the platforms the agent and the app are
// built for: system paths, the administrators' group, and the texts a user
// of that platform reads. The build picks one profile (profile_linux.cpp or
// profile_darwin.cpp); current() is it. Both profiles are plain data, so
// each platform's unit test can check the other's values too.
#pragma once

#include <string_view>

namespace kestrun::platform {

struct Profile {
  std::string_view name;  // "linux", "darwin"

  // The service's fixed places.
  std::string_view systemConfigDir;   // key and devices.json
  std::string_view systemSocketPath;  // the control socket of systemConfigDir
  std::string_view logDir;            // holds agent.log

  // The group that owns the system socket and its directory. When
  // adminGroupName is set, the service looks it up when it starts and falls
  // back to adminGroupID (logging adminGroupMissing) when there is no such
  // group; otherwise adminGroupID is the group.
  std::string_view adminGroupName;
  unsigned adminGroupID;
  std::string_view adminGroupMissing;
  // What a user refused by the system socket reads.
  std::string_view adminOnlyMessage;

  // `devices` with no phones: the hint for a per-user agent and for the
  // service (the system configuration directory).
  std::string_view noPhonesHint;
  std::string_view noPhonesServiceHint;
  // The client's -pair help; a `word` in it names what the flag takes.
  std::string_view clientPairHelp;
  // The article before "VNC client" in the client's "point … client at"
  // line ("an" before "RDP" on every platform).
  std::string_view vncArticle;
  // Whether enable-vnc, vnc-server and disable-vnc are this platform's
  // commands; where they are not, they fail with notHereVNC.
  bool vncCommands;
  std::string_view notHereVNC;

  // The app. placementAlert: whether the app must run from the
  // applications folder (else it quits with the alert below).
  // placementOverride: a variable that, when set, lets it run from anywhere.
  bool placementAlert;
  std::string_view placementOverride;
  std::string_view placementTitle;
  std::string_view placementText;
  // The second line of the screen-sharing row.
  std::string_view sharingHint;
  // The note under the status window's controls.
  std::string_view statusNote;
};

extern const Profile linuxProfile;
extern const Profile darwinProfile;

// The profile of the platform this was built for.
const Profile& current();

}  // namespace kestrun::platform
