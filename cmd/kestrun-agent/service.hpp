// `kestrun-agent service`: the system-wide agent as the launch system runs
// it. Like `run`, with fixed system paths for the key, the device file and
// the control socket (the platform profile's), a log file of its own
// (rotated once at start) or the systemd journal, and a clean stop on SIGINT
// or SIGTERM. No setting moves these paths.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "common.hpp"
#include "control/listen.hpp"

namespace kestrun::agentcmd {

// The system configuration directory is control::systemConfigDir(); the
// control socket beside it is control::systemSocketPath(); the log goes to
// platform::current().logDir.
inline constexpr char serviceLogName[] = "agent.log";
// The previous log is the current log's path with this appended.
inline constexpr char oldLogSuffix[] = ".old";
// A log larger than this is moved aside at start; one exactly this size is
// appended to.
inline constexpr std::uintmax_t logRotateSize = 1048576;

struct ServiceFlags {
  std::string* relay;
  std::string* target;
  std::string* name;
};

// Defines -relay, -target and -name on fs, in that order.
ServiceFlags serviceFlags(base::FlagSet& fs);

// Makes sure `dir` exists with mode 0700, missing parents made with mode
// 0755; an existing directory with a wider mode is tightened.
base::Error prepareService(const std::string& dir);

// Whether standard error is the systemd journal: JOURNAL_STREAM names its
// device and inode ("DEV:INODE", decimal), as systemd sets it for a service
// whose standard error goes there.
bool stderrIsJournal();

// Creates the log directory (0755 where made), moves an oversized log aside
// as agent.log.old, opens agent.log for appending (0600 when created) and
// points the process logger at it for the rest of the process.
base::Error prepareLog();

// The control socket's owners for the service: the profile's named group
// when the system has it, else the profile's group number, after logging
// the profile's adminGroupMissing line through logf.
control::ListenOptions serviceListenOptions(const base::LogFunc& logf);

// The subcommand. With stderrIsJournal() lines go to standard error
// without the date (the journal stamps them) and agent.log is left alone;
// otherwise prepareLog. SIGINT and SIGTERM cancel its context while it runs (and
// no longer end the process by themselves); a stop by signal logs "service
// stopped" and succeeds, every other way out returns the error.
base::Error runService(const Args& args);

}  // namespace kestrun::agentcmd
