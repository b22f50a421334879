// The administrative commands: pair, status, devices and revoke talk to the
// running agent over its control socket; devices and revoke read or change
// devices.json directly when no agent runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "common.hpp"
#include "control/client.hpp"
#include "control/records.hpp"

namespace kestrun::agentcmd {

// What a user who may not open the system socket is told, whatever the
// operation: the platform profile's adminOnlyMessage.
std::string_view adminOnlyMessage();

// The longest a command waits for the agent: connecting, sending, reading.
inline constexpr std::chrono::seconds controlCallTimeout{10};

// -for of pair and run -pair: how long the next phone stays paired (zero,
// the default: for good).
std::chrono::nanoseconds* pairForFlag(base::FlagSet& fs);

// The system configuration directory when it exists, else defaultConfigDir.
std::string defaultControlDir();

// -config of the four commands, defaulting to defaultControlDir.
std::string* controlConfigFlag(base::FlagSet& fs);

// A permission failure of the system (EACCES or EPERM, anywhere in the
// chain) becomes adminOnlyMessage; anything else is returned as it is.
base::Error controlPermissionError(base::Error err);

// One request to the agent serving configuration directory `dir`, within
// controlCallTimeout, its error passed through controlPermissionError.
control::CallResult controlCall(const base::Context& ctx, const std::string& dir, const control::Request& req);

// Lays out tab-separated cells as columns: every cell that a tab ends is
// padded with blanks to its column's widest cell plus 2, widths counted in
// characters (UTF-8 code points; a stray byte counts as one); the last cell
// of each line is left as it is.
std::string alignColumns(std::string_view text);

// The NAME / FINGERPRINT / PAIRED table of `list` (non-empty), pairing
// times in the local time zone as 2025-03-07 09:05; with an EXPIRES column
// ("never" for a pairing for good) when some device has an expiry.
std::string devicesTable(const std::vector<control::Device>& list);

// The ID / NAME / FINGERPRINT / SINCE / UP / DOWN table of `list`
// (non-empty), times as devicesTable shows them, byte counts as the log
// does ("1.5 KiB").
std::string sessionsTable(const std::vector<control::Session>& list);

// The SINCE / DURATION / NAME / FINGERPRINT / UP / DOWN / ENDED table of
// `list` (non-empty), durations to the second.
std::string historyTable(const std::vector<control::PastSession>& list);

// The "Revoked …" lines for `removed`.
std::string revokedLines(const std::vector<control::Device>& removed);

// What status -check returns when the agent answers but is offline: the
// entry point exits with 3 for it, without a line.
extern const base::Error ErrCheckOffline;
inline constexpr int exitOffline = 3;

base::Error pairCommand(const base::Context& ctx, const Args& args);
base::Error statusCommand(const base::Context& ctx, const Args& args);
base::Error devicesCommand(const base::Context& ctx, const Args& args);
base::Error revokeCommand(const base::Context& ctx, const Args& args);
base::Error sessionsCommand(const base::Context& ctx, const Args& args);
base::Error endCommand(const base::Context& ctx, const Args& args);
base::Error historyCommand(const base::Context& ctx, const Args& args);

}  // namespace kestrun::agentcmd
