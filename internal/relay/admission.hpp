// Who may use the relay: agents by a signature over the path and time with
// the key whose ID the path names, clients by one of the access tokens; and
// the answer to an upgrade request, from those rules and the registry.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "relay/paths.hpp"

namespace kestrun::relay {

class Admission {
 public:
  // `tokens`: the clients' access tokens (empty ones are ignored; none at
  // all refuses every client). `skew`: how far an agent's signed time may
  // be from Now(), which is the system clock plus `clock_offset`.
  Admission(const std::vector<std::string>& tokens, std::chrono::nanoseconds skew,
            std::chrono::nanoseconds clock_offset);

  bool HasTokens() const { return !tokens_.empty(); }
  std::chrono::system_clock::time_point Now() const;

  // Whether `authorization` is "Bearer T" for a configured T. Takes as long
  // for every token of a given length, whatever the configured ones are.
  bool TokenOK(std::string_view authorization) const;
  // Empty when the agent's authorization is good for `path` and `id`, else
  // the refusal's body: "unauthorized", or "unauthorized: clock skew" for a
  // good signature over a time too far from Now().
  std::string AgentAuthError(std::string_view authorization, std::string_view path, const std::string& id) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest SHA256Of(std::string_view s);

  std::vector<Digest> tokens_;
  std::chrono::nanoseconds skew_;
  std::chrono::nanoseconds clock_offset_;
};

class Registry;
class Session;

// The answer to an upgrade request, short of Beast's own checks.
struct Decision {
  boost::beast::http::status status = boost::beast::http::status::switching_protocols;  // else a refusal
  std::string body;          // a refusal's
  bool upgrade_hint = false;  // 426: name websocket in an Upgrade header
  bool allow_hint = false;    // 405: name GET in an Allow header
  Target target;
  std::shared_ptr<Session> session;  // a join's: the session it claimed

  bool refused() const { return status != boost::beast::http::status::switching_protocols; }
};

// Decides on the upgrade request `req` by `rules`: its path, method and
// WebSocket key, then the agent's signed authorization (a control
// connection or a join) or the client's token (connect, pair). A client is
// admitted only while its agent is online in `registry`; a join claims its
// pending session there. `draining`: agents' control connections are
// turned away.
Decision Decide(const boost::beast::http::request<boost::beast::http::empty_body>& req, const Admission& rules,
                Registry& registry, bool draining);

}  // namespace kestrun::relay
