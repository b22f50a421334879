#include "pairing/invite.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <utility>
#include <vector>

#include "base/format.hpp"
#include "identity/identity.hpp"
#include "pairing/window.hpp"

namespace kestrun::pairing {

namespace {

namespace urls = boost::urls;

// Scheme, colon, format version and the start of the query.
constexpr std::string_view uriPrefix = "kestrun-pair:1?";

const base::Error errNotInvite = base::NewError("not a Kestrun pairing code");
const base::Error errNoKey = base::NewError("pairing code has no valid key");
const base::Error errNoSecret = base::NewError("pairing code has no valid secret");
const base::Error errIncomplete = base::NewError("pairing code is incomplete");
const base::Error errSemicolon = base::NewError("invalid semicolon separator in query");

// A form value: ASCII letters, digits and "-_.~" as they are, a blank as
// "+", every other byte as "%XX" (upper case).
std::string FormEscape(std::string_view s) {
  return urls::encode(s, urls::unreserved_chars, urls::encoding_opts(/*space_as_plus=*/true));
}

// A key or a value of a form, decoded ("+" is a blank). Boost.URL checks
// the escapes; the error quotes the first bad one: invalid URL escape "%zz".
base::Result<std::string> FormDecode(std::string_view s) {
  if (auto pct = urls::make_pct_string_view(s)) return pct->decode(urls::encoding_opts(/*space_as_plus=*/true));
  auto escape = [&s](std::size_t at) {
    return at + 2 < s.size() && urls::grammar::hexdig_chars(s[at + 1]) && urls::grammar::hexdig_chars(s[at + 2]);
  };
  std::size_t at = s.find('%');
  while (at != std::string_view::npos && escape(at)) at = s.find('%', at + 3);
  return base::NewError("invalid URL escape " + base::Quote(s.substr(at == std::string_view::npos ? 0 : at, 3)));
}

// The pairs of a form-encoded query, in order; an empty pair ("&&") is
// none. The first pair at fault fails the whole parse: one holding a ";"
// (as a separator that some forms allowed, it is refused), or a bad escape
// in its key or, after that, its value.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view query) {
  // Boost.URL splits the pairs. It reads only what a URI may hold, while a
  // code pasted by hand may hold more (a blank, a letter outside ASCII, a
  // "%" that starts no escape), which a form takes as it is. So the split
  // runs over a copy with every byte but letters, digits and the separators
  // escaped, and each key and value it yields decodes back to the very bytes
  // it was; those are then read as form text.
  static constexpr urls::grammar::lut_chars kSplitKeeps = urls::unreserved_chars + urls::grammar::lut_chars("&=");
  const std::string split = urls::encode(query, kSplitKeeps);
  auto params = urls::parse_query(split);
  if (!params) return base::NewError("invalid query: " + params.error().message());  // not reached: `split` is valid

  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& param : *params) {
    if (param.key.empty() && !param.has_value) continue;
    const std::string key = param.key.decode();
    const std::string value = param.value.decode();
    if (key.find(';') != std::string::npos || value.find(';') != std::string::npos) return errSemicolon;
    auto k = FormDecode(key);
    if (!k) return k.error();
    auto v = FormDecode(value);
    if (!v) return v.error();
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace

std::string Invite::URI() const {
  // All five keys, always, in key order: k, n, p, r, s.
  std::string out(uriPrefix);
  out += "k=" + FormEscape(base::B64(AgentKey));
  out += "&n=" + FormEscape(Name);
  out += "&p=" + FormEscape(Proto);
  out += "&r=" + FormEscape(Relay);
  out += "&s=" + FormEscape(base::B64(Secret));
  return out;
}

std::string Invite::AgentID() const { return identity::IDOf(AgentKey); }

base::Result<Invite> ParseURI(std::string_view text) {
  if (text.substr(0, uriPrefix.size()) != uriPrefix) return errNotInvite;
  auto pairs = ParseForm(text.substr(uriPrefix.size()));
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
