/*
 * Runs the agent unattended, with its state in the system configuration directory and its log in
 * the journal or in a file. runService prepares the directory and the log output first, so that
 * later steps can log, then ties SIGINT and SIGTERM to a context, creates the agent and blocks in
 * serveAgent until that context ends or serving fails.
 */
#include "service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/computer_name.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "control/address.hpp"
#include "platform/groups.hpp"
#include "platform/profile.hpp"
#include "transport/signals.hpp"
#include "version.hpp"

namespace kestrun::agentcmd {

ServiceFlags serviceFlags(base::FlagSet& fs) {
  ServiceFlags f{};
  f.relay = relayURL(fs);
  f.target = fs.String("target", "", "local RDP or VNC server");
  f.name = fs.String("name", base::computerName(), "this computer's name, as the phone will show it");
  return f;
}

base::Error prepareService(const std::string& dir) {
  // Missing parents are made 0755: the commands an administrator runs
  // without -config look for this directory to find the running agent, and
  // must be able to see it. Only the directory itself is private.
  if (base::Error e = base::MkdirAll(dir, 0700, base::InTheWay::exists, 0755)) return e;
  // A directory that already existed may carry other permission bits, so the mode is set on each
  // start, not just at creation.
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

bool stderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  // The trailing %c catches leftover text: "8:4711" converts two fields and passes, "8:4711x"
  // converts three and "8:" one, and both are refused.
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  // Child processes inherit the variable even when their standard error is redirected, so it
  // counts only if it names the file that descriptor 2 has open now.
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

control::ListenOptions serviceListenOptions(const base::LogFunc& logf) {
  const platform::Profile& p = platform::current();
  control::ListenOptions opts;
  opts.adminGroup = p.adminGroupID;
  if (p.adminGroupName.empty()) return opts;
  if (auto gid = platform::groupID(std::string(p.adminGroupName))) {
    // A group found by name replaces the profile's fixed ID; when the lookup fails, that ID stays
    // and the service starts anyway.
    opts.adminGroup = *gid;
  } else {
    logf(p.adminGroupMissing);
  }
  return opts;
}

base::Error prepareLog() {
  const std::string dir(platform::current().logDir);
  if (base::Error e = base::MkdirAll(dir, 0755, base::InTheWay::exists)) return e;

  const std::string path = dir + "/" + serviceLogName;
  struct stat st {};
  // Rotation happens only here, at start, so a running service can grow the file past the limit. A
  // file of exactly logRotateSize is kept, and the rename replaces the previous old log, leaving
  // one at most.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > logRotateSize) {
    const std::string old = path + oldLogSuffix;
    if (::rename(path.c_str(), old.c_str()) != 0) return base::PathError("rename", path, errno);
  }

  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path, errno);
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // close may change errno, so the cause of the fdopen failure is saved first.
    const int err = errno;
    ::close(fd);
    return base::PathError("open", path, err);
  }
  // Never closed: the process logs here until it ends.
  base::SetLogOutput(f);
  return {};
}

base::Error runService(const Args& args) {
  base::FlagSet fs("service");
  const ServiceFlags flags = serviceFlags(fs);
  fs.Parse(args);

  const std::string dir(control::systemConfigDir());
  if (base::Error e = prepareService(dir)) return e;
  if (stderrIsJournal()) {
    base::SetLogStamp(false);
  } else if (base::Error e = prepareLog()) {
    return e;
  }

  // SIGINT and SIGTERM cancel ctx while this lives, and act as before after.
  const transport::SignalContext signals({SIGINT, SIGTERM});
  const base::Context& ctx = signals.context();

  const base::LogFunc logf = base::ProcessLogger();
  const control::ListenOptions listen = serviceListenOptions(logf);
  auto agent = newAgent(*flags.relay, dir, *flags.target, *flags.name, logf);
  if (!agent) return agent.error();

  // With an explicit -target the target never changes. The follower's own
  // context also ends it when serving fails.
  const base::Context followCtx = ctx.child();
  std::thread follower;
  if (flags.target->empty()) follower = startFollowing(followCtx, *agent);

  logf("service started (" + version() + ")");
  base::Error err = serveAgent(ctx, *agent, dir, listen);
  followCtx.cancel();
  if (follower.joinable()) follower.join();

  // A cancelled context means a signal asked for the stop, so whatever serveAgent returned is
  // dropped and the result is success; otherwise its error goes to the caller.
  if (ctx.cancelled()) {
    logf("service stopped");
    return {};
  }
  return err;
}

}  // namespace kestrun::agentcmd
