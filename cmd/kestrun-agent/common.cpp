#include "common.hpp"

#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/control_handler.hpp"
#include "agent/nudges.hpp"
#include "agent/target.hpp"
#include "base/files.hpp"
#include "control/address.hpp"
#include "control/listen.hpp"
#include "control/server.hpp"
#include "control/socket_owner.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "transport/relay_dial.hpp"

namespace kestrun::agentcmd {

std::string configDirFor(std::string_view xdgConfigHome, std::string_view home) {
  std::filesystem::path dir;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/')
    dir = xdgConfigHome;
  else if (!home.empty())
    dir = std::filesystem::path(home) / ".config";
  else
    return ".kestrun-agent";
  return (dir / "kestrun-agent").lexically_normal().string();
}

std::string defaultConfigDir() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  return configDirFor(env("XDG_CONFIG_HOME"), env("HOME"));
}

std::string* relayURL(base::FlagSet& fs) {
  const char* env = std::getenv("KESTRUN_RELAY");
  return fs.String("relay", env != nullptr && *env != '\0' ? env : defaultRelayURL, "relay URL");
}

std::string* configFlag(base::FlagSet& fs, const std::string& sub) {
  std::string dir = defaultConfigDir();
  if (!sub.empty()) dir = (std::filesystem::path(dir) / sub).lexically_normal().string();
  return fs.String("config", dir, "where keys and pairings are kept");
}

base::Error checkConfigDir(const std::string& dir, const std::vector<std::string>& files) {
  if (base::Error e = base::CheckPrivate(dir, base::Private::dir)) return e;
  const std::filesystem::path base(dir);
  if (base::Error e = base::CheckPrivate((base / "identity.pem").string(), base::Private::key)) return e;
  for (const std::string& f : files)
    if (base::Error e = base::CheckPrivate((base / f).string(), base::Private::file)) return e;
  return {};
}

base::Result<agent::AgentPtr> newAgent(const std::string& relay, const std::string& dir, std::string target,
                                       const std::string& name, base::LogFunc logf) {
  const std::filesystem::path base(dir);
  auto id = identity::LoadOrCreate((base / "identity.pem").string());
  if (!id) return id.error();
  if (target.empty()) target = agent::probeTarget(logf);

  if (auto proxy = transport::relayProxy(relay)) {
    logf("reaching the relay through proxy " + proxy->Display() + " (from " + proxy->from + ")");
  }
  std::string proto = agent::protoOf(target);
  return std::make_shared<agent::Agent>(agent::Agent::Config{
      .RelayURL = relay,
      .Identity = *id,
      // Not read here: the store reads the file on every use.
      .Devices = std::make_shared<pairing::Store>((base / "devices.json").string()),
      .SessionHistory = std::make_shared<agent::History>((base / agent::historyFileName).string()),
      .Name = name,
      .Target = std::move(target),
      .Proto = std::move(proto),
      .Logf = std::move(logf),
  });
}

base::Error serveAgent(const base::Context& ctx, const agent::AgentPtr& a, const std::string& dir,
                       const control::ListenOptions& listen) {
  // SIGHUP and network changes reconnect at once.
  agent::ReconnectTriggers triggers(a);
  auto listener = control::Listen(control::Address(dir), listen);
  if (!listener) {
    // Someone else's file or directory where a long path's socket goes must
    // not keep the agent from running: it runs on without its control channel.
    if (!listener.error().Is(control::ErrNotPrivate)) return listener.error();
    a->logf("control channel not started (pairing from this computer won't work): " + listener.error().Message());
    base::Error err = a->Run(ctx);
    a->RecordStop();
    return err;
  }

  // The control channel gets an I/O thread of its own, so that local tools
  // asking for the status never share a thread with a session's bytes.
  // Its handler calls run on the server's own pool.
  const base::Context serveCtx = ctx.child();
  auto handler = std::make_shared<agent::controlHandler>(a);
  std::thread server([serveCtx, a, handler, l = std::move(*listener)]() mutable {
    boost::asio::io_context io(1);
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    base::Error err = control::Serve(serveCtx, std::move(l), handler, io.get_executor());
    work.reset();
    io.stop();
    ioThread.join();
    if (err) a->logf("control channel stopped (pairing from this computer won't work): " + err.Message());
  });

  base::Error err = a->Run(ctx);
  // Serve removes the socket file before it returns.
  serveCtx.cancel();
  server.join();
  a->RecordStop();
  return err;
}

std::thread startFollowing(const base::Context& ctx, agent::AgentPtr a) {
  // A plain thread: the probes block for up to a second each.
  return std::thread([ctx, a = std::move(a)] { agent::followTarget(ctx, *a); });
}

}  // namespace kestrun::agentcmd
