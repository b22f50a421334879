/*
 * Runs the relay and agent programs as child processes and gives tests scratch directories. A
 * RelayProcess comes first, because its address is known only once the relay has reported it; the
 * URL built from that address can then be passed to StartAgent. Failures are kept as state, an
 * empty path or address, rather than thrown.
 */
#include "programs.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace kestrun::integration {

std::string AgentBinary() { return KESTRUN_AGENT_BINARY; }
std::string RelayBinary() { return KESTRUN_RELAY_BINARY; }

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string; on failure
  // path_ stays empty and the destructor removes nothing.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrun-integ-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RelayProcess::RelayProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> all{"-listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  proc_ = std::make_unique<Process>(RelayBinary(), all, env);
  if (!proc_->started()) return;
  constexpr std::string_view marker = "listening on ";
  auto line = proc_->ErrLine(marker, 20s);
  if (!line) return;
  address_ = line->substr(line->find(marker) + marker.size());
}

std::string RelayProcess::failure() const {
  if (!proc_->started()) return proc_->startError();
  return "kestrun-relay did not report its address; it wrote:\n" + proc_->Err();
}

std::unique_ptr<Process> StartAgent(const std::string& relayURL, const std::string& configDir,
                                    const std::string& target, const std::vector<std::string>& extra,
                                    const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> args{"run", "-relay", relayURL, "-config", configDir, "-target", target, "-name", name};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(AgentBinary(), args, env);
}

}  // namespace kestrun::integration
