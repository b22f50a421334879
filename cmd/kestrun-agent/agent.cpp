#include <filesystem>

#include "commands.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "target.hpp"

namespace kestrun::agentcmd {

base::Result<tunnel::AgentPtr> newAgent(const std::string& relay, const std::string& dir, std::string target,
                                        const std::string& name, base::LogFunc logf) {
  const std::filesystem::path base(dir);
  auto id = identity::LoadOrCreate((base / "identity.pem").string());
  if (!id) return id.error();
  if (target.empty()) target = probeTarget(logf);

  auto a = std::make_shared<tunnel::Agent>();
  a->RelayURL = relay;
  a->Identity = *id;
  // Not read here: the store reads the file on every use.
  a->Devices = std::make_shared<pairing::Store>((base / "devices.json").string());
  a->Name = name;
  a->Logf = std::move(logf);
  std::string proto = protoOf(target);
  a->SetTarget(std::move(target), std::move(proto));
  return a;
}

base::Error serveAgent(const base::Context& ctx, const tunnel::AgentPtr& a, const std::string& dir) {
  // TODO(control channel): open the control listener for `dir` (returning
  // its error) and serve it with the agent's control handler on a task of
  // its own, logging "control channel stopped (pairing from this computer
  // won't work): %v" if serving ends with an error.
  (void)dir;
  return a->Run(ctx);
}

std::thread startFollowing(const base::Context& ctx, tunnel::AgentPtr a) {
  // A plain thread: the probes block for up to a second each.
  return std::thread([ctx, a = std::move(a)] { followTarget(ctx, *a); });
}

}  // namespace kestrun::agentcmd
