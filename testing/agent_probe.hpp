// Test-only access to an agent's own operations: its relay dial, the
// session table, the clock correction and the set-ups in progress. The
// programs never include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::testing {

struct AgentProbe {
  static boost::asio::awaitable<base::Result<transport::WsConnPtr>> dial(agent::Agent& a, std::string path) {
    return a.dial(std::move(path));
  }
  static std::uint64_t track(agent::Agent& a, const std::string& fingerprint, std::function<void()> cancel) {
    return a.track(fingerprint, std::move(cancel));
  }
  static void untrack(agent::Agent& a, const std::string& fingerprint, std::uint64_t id) { a.untrack(fingerprint, id); }
  static std::string sessionPath(const agent::Agent& a, const std::string& session) { return a.sessionPath(session); }
  static std::int64_t clockOffset(const agent::Agent& a) { return a.clockOffset(); }
  static std::size_t settingUp(agent::Agent& a) { return a.settingUp(); }
  static std::size_t pairingsSettingUp(agent::Agent& a) { return a.pairingsSettingUp(); }
};

}  // namespace kestrun::testing
