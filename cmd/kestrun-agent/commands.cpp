#include "commands.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "admin.hpp"
#include "bench_command.hpp"
#include "client_command.hpp"
#include "run.hpp"
#include "service.hpp"
#include "transport/proxy.hpp"
#include "transport/signals.hpp"
#include "version.hpp"
#include "vnc.hpp"

namespace kestrun::agentcmd {

namespace {

constexpr char usageLine[] =
    "usage: kestrun-agent run|pair|status|devices|revoke|install|uninstall|enable-rdp|enable-vnc|disable-vnc|"
    "client|bench|version [flags]  (-h on each for flags)\n";

const base::Error errInstall = base::NewError("turn the agent on from the Kestrun Agent app's menu");
const base::Error errUninstall = base::NewError("turn the agent off from the Kestrun Agent app's menu");
const base::Error errWindowsOnly = base::NewError("this command is available only on Windows");

base::Error printVersion(const Args&) {
  std::string line = version() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

struct Command {
  std::string_view name;
  // Exactly one is set: commands that run under the interrupt context, and
  // commands that take only their arguments.
  base::Error (*withContext)(const base::Context&, const Args&);
  base::Error (*argsOnly)(const Args&);
};

// Matched exactly, letter case included.
constexpr Command commands[] = {
    {"run", run, nullptr},
    {"pair", pairCommand, nullptr},
    {"status", statusCommand, nullptr},
    {"devices", devicesCommand, nullptr},
    {"revoke", revokeCommand, nullptr},
    {"sessions", sessionsCommand, nullptr},
    {"end", endCommand, nullptr},
    {"history", historyCommand, nullptr},
    {"client", client, nullptr},
    {"bench", bench, nullptr},
    // Sets up its own context (SIGINT and SIGTERM).
    {"service", nullptr, runService},
    {"version", nullptr, printVersion},
    {"install", nullptr, [](const Args&) { return errInstall; }},
    {"uninstall", nullptr, [](const Args&) { return errUninstall; }},
    {"enable-rdp", nullptr, [](const Args&) { return errWindowsOnly; }},
    // The platform's (vnc.hpp): refused where the profile has no such commands.
    {"enable-vnc", nullptr, enableVNCCommand},
    {"vnc-server", nullptr, vncServerCommand},
    {"disable-vnc", nullptr, disableVNCCommand},
};

// A context that SIGINT or SIGTERM cancels: a `run` stopped by kill (or a
// session's end) cleans up as after Ctrl-C. Both are blocked in the calling
// thread, and so in every thread started after it, and taken on a runtime
// thread. Must be called before any other thread exists. No other signal
// is touched. Kept until the process ends, so that a later signal, while
// the program winds down, changes nothing either.
const base::Context& interruptContext() {
  static const transport::SignalContext* const interrupt = new transport::SignalContext({SIGINT, SIGTERM});
  return interrupt->context();
}

}  // namespace

void usage() {
  std::fputs(usageLine, stderr);
  std::exit(2);
}

int Main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view name = argv[1];
  const Args args(argv + 2, argv + argc);

  const Command* cmd = nullptr;
  for (const auto& c : commands)
    if (c.name == name) cmd = &c;
  if (cmd == nullptr) usage();

  // The commands that dial the relay take their proxies from the
  // environment; an unusable proxy URL stops them before anything starts.
  if (name == "run" || name == "client" || name == "bench" || name == "service") {
    auto proxies = transport::ProxySettingsFromEnvironment();
    if (!proxies) {
      base::Log(proxies.error().Message());
      return 1;
    }
    transport::UseProxies(std::move(*proxies));
  }

  if (cmd->argsOnly != nullptr) {
    if (base::Error err = cmd->argsOnly(args)) {
      base::Log(err.Message());
      return 1;
    }
    return 0;
  }

  const base::Context& ctx = interruptContext();
  base::Error err = cmd->withContext(ctx, args);
  if (!err) return 0;
  // Interrupted by the user: the error is only the interruption.
  if (ctx.cancelled()) return 0;
  if (err.Is(ErrCheckOffline)) return exitOffline;
  base::Log(err.Message());
  return 1;
}

}  // namespace kestrun::agentcmd
