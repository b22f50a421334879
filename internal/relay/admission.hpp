// Who may use the relay: agents by a signature over the path and time with
// the key whose ID the path names, clients by one of the access tokens.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kestrun::relay
