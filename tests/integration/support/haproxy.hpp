// HAProxy in front of several kestrun-relay instances, for tests and the
// benchmark: the shipped configuration (deploy/haproxy/haproxy.cfg) rendered
// with this run's addresses and certificate, HAProxy running it, and the
// state of its servers as HAProxy reports it on its stats socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace kestrun::integration {

// What a run puts in place of the shipped configuration's own values.
struct BalancerLayout {
  std::string frontend;             // "127.0.0.1:PORT", in place of ":443"
  std::string pem;                  // certificate chain and key in one PEM file
  std::vector<std::string> relays;  // three "127.0.0.1:PORT", in place of 127.0.0.1:8081 .. 8083
  std::string stats;                // a unix socket path for HAProxy's stats socket; empty: none
};

// The shipped configuration's text; empty when it cannot be read.
std::string ShippedHAProxyConfig();

// The configuration for `layout`: every replaced text must be there (an
// error text otherwise, in `error`), and the lines that end in "# service"
// are left out. This is the substitution the configuration's header
// describes. With `layout.stats` set, the global section gains a stats
// socket there (mode 600, level user) in place of the service's own.
std::string RenderHAProxyConfig(std::string_view shipped, const BalancerLayout& layout, std::string& error);

// The haproxy program on PATH or in /usr/sbin; empty when not installed.
std::string HAProxyBinary();

// haproxy -db -f CONFIG, once its frontend takes connections.
class HAProxyProcess {
 public:
  // Writes `config` to `path` and starts HAProxy on it.
  HAProxyProcess(const std::string& path, const std::string& config, std::uint16_t frontendPort);
  bool ok() const { return ok_; }
  std::string failure() const;
  Process& proc() { return *proc_; }  // when pid() > 0
  pid_t pid() const { return proc_ && proc_->started() ? proc_->pid() : -1; }

 private:
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
};

// The status HAProxy gives `server` of `backend` in `show stat` on the
// stats socket at `socket`: "UP", "DOWN", "UP 1/2" while it is going down,
// "DOWN 1/2" while it is coming up, "MAINT" and so on. Empty when the
// socket cannot be read or names no such server.
std::string HAProxyServerStatus(const std::string& socket, std::string_view backend, std::string_view server);

// A port on 127.0.0.1 that was free a moment ago (for programs that must be
// told their port before they start).
std::uint16_t FreePort();

// GET `path` from 127.0.0.1:port over plain HTTP; the whole response, or
// empty on failure.
std::string HTTPGet(std::uint16_t port, const std::string& path);

// The value of the sample `name` in a Prometheus text page, or -1.
long long MetricValue(std::string_view page, std::string_view name);

}  // namespace kestrun::integration
