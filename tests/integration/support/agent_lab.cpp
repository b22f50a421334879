#include "agent_lab.hpp"

#include "identity/identity.hpp"

namespace kestrun::integration {

AgentLab::AgentLab(AgentLabOptions opts) {
  target_ = std::make_unique<LabServer>();
  target_address_ = opts.noTarget            ? "127.0.0.1:" + std::to_string(UnusedPort())
                    : !opts.target.empty() ? opts.target
                                           : target_->address();

  std::vector<std::string> relayArgs{"-token", labToken};
  relayArgs.insert(relayArgs.end(), opts.relayArgs.begin(), opts.relayArgs.end());
  relay_ = std::make_unique<RelayProcess>(relayArgs);
  if (!relay_->ok()) {
    failure_ = relay_->failure();
    return;
  }

  if (opts.beforeAgent) opts.beforeAgent(*relay_);

  auto id = identity::LoadOrCreate(dir_.file("identity.pem"));
  if (!id) {
    failure_ = id.error().Message();
    return;
  }
  agent_key_ = (*id)->PublicKey();
  agent_id_ = (*id)->ID();

  url_ = relay_->url(opts.scheme.c_str());
  agent_ = StartAgent(url_, dir_.path(), target_address_, opts.agentArgs, opts.agentEnv);
  if (!agent_->started()) {
    failure_ = agent_->startError();
    return;
  }
  if (!agent_->WaitErr("online as " + agent_id_, 20s)) failure_ = "the agent did not come online:\n" + agent_->Err();
}

client::Client AgentLab::NewClient(const std::string& name, bool paired) {
  client::Client c = integration::NewClient(url_, labToken);
  if (paired) {
    base::Error err = AddDevice(dir_.path(), c, name);
    if (err) failure_ = err.Message();
  }
  return c;
}

base::Result<std::unique_ptr<Viewer>> AgentLab::Open(const client::Client& c, const base::Bytes* key) {
  auto remote = c.OpenBlocking(ctx, key ? *key : agent_key_);
  if (!remote) return remote.error();
  auto v = Viewer::Start(ctx, *remote);
  if (!v) return base::NewError("cannot make a local TCP pair");
  return v;
}

}  // namespace kestrun::integration
