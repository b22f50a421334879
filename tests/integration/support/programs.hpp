// The built kestrun-relay and kestrun-agent programs as child processes,
// and temporary directories for their files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace kestrun::integration {

using namespace std::chrono_literals;

// Paths of the built programs (fixed at build time).
std::string AgentBinary();
std::string RelayBinary();

// A fresh directory (mode 0700) under the system's temporary directory,
// removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// kestrun-relay listening on an ephemeral loopback port.
class RelayProcess {
 public:
  // Starts the relay with -listen 127.0.0.1:0 and `args`, and waits for
  // its "listening on ADDR" line.
  explicit RelayProcess(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  bool ok() const { return !address_.empty(); }
  // Why the start failed (the relay's output), when !ok().
  std::string failure() const;
  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }
  std::string url(const char* scheme = "ws") const { return std::string(scheme) + "://" + address_; }
  Process& proc() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string address_;
};

// `kestrun-agent run` with -relay, -config, -target and -name, then
// `extra` flags.
std::unique_ptr<Process> StartAgent(const std::string& relayURL, const std::string& configDir,
                                    const std::string& target, const std::vector<std::string>& extra = {},
                                    const std::vector<std::string>& env = {}, const std::string& name = "Test Mac");

}  // namespace kestrun::integration
