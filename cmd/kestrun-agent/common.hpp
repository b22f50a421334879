// The pieces that the kestrun-agent commands share.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "control/listen.hpp"

namespace kestrun::agentcmd {

using Args = std::vector<std::string>;

// The relay used when neither -relay nor KESTRUN_RELAY names one.
inline constexpr char defaultRelayURL[] = "wss://relay.kestrun.app";

// The per-user configuration directory: the user's configuration directory
// joined with "kestrun-agent", or ".kestrun-agent" when there is none.
std::string defaultConfigDir();
// defaultConfigDir's rule over the values of XDG_CONFIG_HOME and HOME
// (empty: unset).
std::string configDirFor(std::string_view xdgConfigHome, std::string_view home);

// -relay: KESTRUN_RELAY when set and non-empty, else defaultRelayURL.
std::string* relayURL(base::FlagSet& fs);
// -config: defaultConfigDir joined with `sub` (empty: the directory itself).
std::string* configFlag(base::FlagSet& fs, const std::string& sub);

// The start-up check of a per-user configuration directory (base::CheckPrivate):
// `dir`, when it exists, must be the user's and writable by no one else;
// dir/identity.pem, when it exists, a regular file of the user's that no one
// else can read or write; and each of `files` in `dir`, when it exists, a
// regular file of the user's that no one else can write. Otherwise anyone
// who could write there could plant a paired device or a key. The first
// problem found is the error.
base::Error checkConfigDir(const std::string& dir, const std::vector<std::string>& files);

// An agent with its identity from dir/identity.pem, the device store on
// dir/devices.json and `target` (probed when empty) with its protocol.
base::Result<agent::AgentPtr> newAgent(const std::string& relay, const std::string& dir, std::string target,
                                       const std::string& name, base::LogFunc logf);

// Serves the agent until ctx is cancelled; returns the relay loop's result.
// `listen` gives the system socket's group (the service's lookup).
base::Error serveAgent(const base::Context& ctx, const agent::AgentPtr& a, const std::string& dir,
                       const control::ListenOptions& listen = {});

// Runs followTarget for `a` on a thread of its own until ctx is cancelled.
std::thread startFollowing(const base::Context& ctx, agent::AgentPtr a);

}  // namespace kestrun::agentcmd
