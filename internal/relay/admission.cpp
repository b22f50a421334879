#include "relay/admission.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <exception>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/encoding.hpp"
#include "identity/identity.hpp"
#include "relay/registry.hpp"

namespace kestrun::relay {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// |a - b|, or the largest duration when that does not fit.
std::chrono::nanoseconds ClockSkew(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  // Puts the later time in a, so the difference below is never negative.
  if (a < b) std::swap(a, b);
  auto x = a.time_since_epoch(), y = b.time_since_epoch();
  using D = decltype(x);
  // x - y overflows only if y is negative and x exceeds max + y. That sum cannot overflow itself,
  // because y is below zero.
  if (y.count() < 0 && x > D::max() + y) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(x - y);
}

}  // namespace

Admission::Admission(const std::vector<std::string>& tokens, std::chrono::nanoseconds skew,
                     std::chrono::nanoseconds clock_offset)
    : skew_(skew), clock_offset_(clock_offset) {
  for (const auto& t : tokens) {
    // Only digests are kept. Skipping empty entries means a list of empty tokens counts as no
    // tokens, which refuses every client.
    if (!t.empty()) tokens_.push_back(SHA256Of(t));
  }
}

Admission::Digest Admission::SHA256Of(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  // A failed digest could leave d all zero and make unrelated inputs compare equal, so the process
  // ends instead.
  if (EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) std::terminate();
  return d;
}

std::chrono::system_clock::time_point Admission::Now() const {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_offset_);
}

bool Admission::TokenOK(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (tokens_.empty() || authorization.size() <= scheme.size() ||
      !boost::beast::iequals(authorization.substr(0, scheme.size()), scheme)) {
    return false;
  }
  // Compare digests, every one of them, so that neither the content nor
  // the length of a configured token shows in the time taken.
  Digest got = SHA256Of(authorization.substr(scheme.size()));
  int match = 0;
  for (const Digest& want : tokens_) {
    match |= CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
  }
  return match != 0;
}

std::string Admission::AgentAuthError(std::string_view authorization, std::string_view path,
                                      const std::string& id) const {
  std::chrono::system_clock::time_point signed_at;
  base::Bytes spki;
  if (auto err = identity::VerifyRelayAuth(authorization, path, &signed_at, &spki)) return "unauthorized";
  // The signature proves possession of some key; this ties that key to the agent named in the
  // path. The skew is tested last, so only a valid signer sees the clock-skew text.
  if (identity::IDOf(spki) != id) return "unauthorized";
  if (ClockSkew(signed_at, Now()) > skew_) return "unauthorized: clock skew";
  return {};
}

// ---------------------------------------------------------------------------

Decision Decide(const http::request<http::empty_body>& req, const Admission& rules, Registry& registry,
                bool draining) {
  Decision d;
  std::string_view path = PathOf(req.target());
  d.target = ParseTarget(path);
  auto refuse = [&](http::status st, std::string body) {
    d.status = st;
    d.body = std::move(body);
    return d;
  };
  if (d.target.kind == Target::none) return refuse(http::status::not_found, "not found");
  if (req.method() != http::verb::get) {
    d.allow_hint = true;
    return refuse(http::status::method_not_allowed, "method not allowed");
  }
  if (!websocket::is_upgrade(req)) {
    d.upgrade_hint = true;
    return refuse(http::status::upgrade_required, "upgrade required");
  }
  // RFC 6455 4.2.1: the key is the base64 of 16 bytes.
  if (auto key = base::DecodeBase64Std(req[http::field::sec_websocket_key]); !key || key->size() != 16) {
    return refuse(http::status::bad_request, "bad request");
  }
  std::string_view auth = req[http::field::authorization];

  // A draining relay takes no new agents, so that they come online where
  // they stay (a balancer passes the refusal on to another instance); the
  // sessions of agents already here still join.
  if (d.target.kind == Target::control && draining) {
    return refuse(http::status::service_unavailable, "the relay is stopping");
  }

  switch (d.target.kind) {
    case Target::control:
    case Target::join: {
      // Every refusal carries a Date header with the relay's time, from
      // which an agent whose clock is off learns the correction.
      std::string err = rules.AgentAuthError(auth, path, d.target.id);
      if (!err.empty()) return refuse(http::status::unauthorized, err);
      if (d.target.kind == Target::join) {
        d.session = registry.Claim(d.target.id, d.target.sid);
        if (!d.session) return refuse(http::status::not_found, "unknown session");
      }
      break;
    }
    case Target::pair:
    case Target::connect: {
      if (!rules.TokenOK(auth)) return refuse(http::status::unauthorized, "unauthorized");
      if (!registry.Online(d.target.id)) return refuse(http::status::not_found, "agent is offline");
      break;
    }
    case Target::none:
      break;
  }
  return d;
}

}  // namespace kestrun::relay
