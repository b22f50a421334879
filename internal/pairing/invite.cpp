#include "pairing/invite.hpp"

#include "identity/identity.hpp"
#include "pairing/window.hpp"

namespace kestrun::pairing {

namespace {

// Scheme, colon, format version and the start of the query.
constexpr std::string_view uriPrefix = "kestrun-pair:1?";

const base::Error errNotInvite = base::NewError("not a Kestrun pairing code");
const base::Error errNoKey = base::NewError("pairing code has no valid key");
const base::Error errNoSecret = base::NewError("pairing code has no valid secret");
const base::Error errIncomplete = base::NewError("pairing code is incomplete");

}  // namespace

std::string Invite::URI() const {
  // All five keys, always, in key order: k, n, p, r, s.
  std::string out(uriPrefix);
  out += "k=" + base::QueryEscape(base::B64(AgentKey));
  out += "&n=" + base::QueryEscape(Name);
  out += "&p=" + base::QueryEscape(Proto);
  out += "&r=" + base::QueryEscape(Relay);
  out += "&s=" + base::QueryEscape(base::B64(Secret));
  return out;
}

std::string Invite::AgentID() const { return identity::IDOf(AgentKey); }

base::Result<Invite> ParseURI(std::string_view text) {
  if (text.substr(0, uriPrefix.size()) != uriPrefix) return errNotInvite;
  auto pairs = base::ParseQuery(text.substr(uriPrefix.size()));
  if (!pairs) return pairs.error();

  // Only the first value of a key counts; a missing key is an empty value.
  auto first = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : *pairs)
      if (k == key) return v;
    return {};
  };

  Invite inv;
  auto key = base::DecodeB64(first("k"));
  if (!key || key->empty()) return errNoKey;
  auto secret = base::DecodeB64(first("s"));
  if (!secret || secret->size() != static_cast<std::size_t>(secretBytes)) return errNoSecret;
  inv.AgentKey = std::move(*key);
  inv.Secret = std::move(*secret);
  inv.Relay = first("r");
  inv.Name = first("n");
  inv.Proto = first("p");
  if (inv.Relay.empty() || (inv.Proto != "rdp" && inv.Proto != "vnc")) return errIncomplete;
  return inv;
}

}  // namespace kestrun::pairing
