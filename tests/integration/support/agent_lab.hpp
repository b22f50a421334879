// The whole road of a session on loopback: kestrun-relay, `kestrun-agent
// run` forwarding to a LabServer (or to a port where nothing listens, or to
// a target of the caller's), and in-process clients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "lab.hpp"
#include "programs.hpp"
#include "session.hpp"

namespace kestrun::integration {

inline constexpr char labToken[] = "integration-token";

struct AgentLabOptions {
  std::vector<std::string> relayArgs;  // added to -token
  std::vector<std::string> agentArgs;  // added to run's flags
  bool noTarget = false;               // forward to a port where nothing listens
  std::string target;                  // forward here ("host:port") instead of the LabServer
  std::string scheme = "ws";           // of the relay URL the agent and clients get
  std::vector<std::string> agentEnv;   // the agent's environment changes (as StartAgent takes them)
  // Runs once the relay is up, before the agent starts.
  std::function<void(RelayProcess&)> beforeAgent;
};

class AgentLab {
 public:
  explicit AgentLab(AgentLabOptions opts = {});
  // Empty when everything is up; else what went wrong.
  const std::string& failure() const { return failure_; }

  RelayProcess& relay() { return *relay_; }
  Process& agent() { return *agent_; }
  LabServer& target() { return *target_; }
  const std::string& targetAddress() const { return target_address_; }
  const TempDir& dir() const { return dir_; }
  const base::Bytes& agentKey() const { return agent_key_; }
  const std::string& agentID() const { return agent_id_; }

  // A client of this relay with the right token; paired under `name`
  // unless `paired` is false.
  client::Client NewClient(const std::string& name = "Test Phone", bool paired = true);
  // Opens a session and pipes it to a local socket.
  base::Result<std::unique_ptr<Viewer>> Open(const client::Client& c, const base::Bytes* key = nullptr);

  base::Context ctx = base::Context::Background().child();

 private:
  std::string failure_;
  std::string url_;  // the relay as the agent and clients reach it
  std::unique_ptr<LabServer> target_;
  std::string target_address_;
  std::unique_ptr<RelayProcess> relay_;
  TempDir dir_;
  base::Bytes agent_key_;
  std::string agent_id_;
  std::unique_ptr<Process> agent_;
};

}  // namespace kestrun::integration
