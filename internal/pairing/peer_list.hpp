// The form shared by the files that list the peers of a pairing: a
// computer's devices.json and a client's pairings.json.
//
// A list is written as "null" when empty, else as a JSON array of objects
// in the two-space indented form of base::json::Writer, each object holding
// the same string members in the same order. It is read back leniently:
// null is an empty list, a null element an entry with nothing set, keys
// match without regard to letter case, unknown keys are ignored, and a
// member that is missing or null leaves its field as it is. A value of the
// wrong kind is an error.
#pragma once

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace kestrun::pairing {

// One string member of an entry of type `Peer`.
template <class Peer>
struct PeerField {
  std::string_view key;
  // The member's text for `p`.
  std::string (*write)(const Peer& p);
  // Sets the field from the member's text; called only when the member is
  // a string.
  base::Error (*read)(Peer& p, std::string_view text);
  // When set and true for `p`, the member is left out of p's entry.
  bool (*omit)(const Peer& p) = nullptr;
};

// A member holding the text of the field `F` as it is.
template <class Peer, std::string Peer::*F>
constexpr PeerField<Peer> TextField(std::string_view key) {
  return {key, [](const Peer& p) { return p.*F; },
          [](Peer& p, std::string_view text) {
            p.*F = text;
            return base::Error{};
          }};
}

// Whether an undecodable key's error names the member.
enum class KeyErrors { Plain, Named };

// A member holding the bytes of the field `F` (a public key) in standard
// base64; an empty text leaves the field as it is.
template <class Peer, base::Bytes Peer::*F, KeyErrors errors>
constexpr PeerField<Peer> KeyField(std::string_view key) {
  return {key, [](const Peer& p) { return base::Base64Std(p.*F); },
          [](Peer& p, std::string_view text) {
            if (text.empty()) return base::Error{};
            auto b = base::DecodeBase64Std(text);
            if (!b) return errors == KeyErrors::Named ? base::Wrap(b.error(), "key") : b.error();
            p.*F = std::move(*b);
            return base::Error{};
          }};
}

// The members of a file's entries, and the errors for values that are not
// a list or not an entry, given the name of the JSON kind that was found
// ("null", "bool", "number", "string", "array" or "object").
template <class Peer>
struct PeerListFormat {
  std::span<const PeerField<Peer>> fields;
  std::string (*notAList)(std::string_view kind);
  std::string (*notAnEntry)(std::string_view kind);
};

// The name of `v`'s JSON kind, as PeerListFormat passes it.
std::string_view PeerListKind(const boost::json::value& v);

template <class Peer>
std::string EncodePeerList(const PeerListFormat<Peer>& format, const std::vector<Peer>& list) {
  if (list.empty()) return "null";
  base::json::Writer w(true);
  w.BeginArray();
  for (const Peer& p : list) {
    w.BeginObject();
    for (const PeerField<Peer>& f : format.fields)
      if (f.omit == nullptr || !f.omit(p)) w.Key(f.key).String(f.write(p));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

template <class Peer>
base::Result<std::vector<Peer>> DecodePeerList(const PeerListFormat<Peer>& format, std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return v.error();
  std::vector<Peer> list;
  if (v->is_null()) return list;
  if (!v->is_array()) return base::NewError(format.notAList(PeerListKind(*v)));
  for (const boost::json::value& elem : v->get_array()) {
    Peer& p = list.emplace_back();
    if (elem.is_null()) continue;
    if (!elem.is_object()) return base::NewError(format.notAnEntry(PeerListKind(elem)));
    const boost::json::object& o = elem.get_object();
    for (const PeerField<Peer>& f : format.fields) {
      const boost::json::value* m = base::json::Field(o, f.key);
      if (m == nullptr || m->is_null()) continue;
      std::string member;
      if (base::Error e = base::json::ReadString(o, f.key, member)) return e;
      if (base::Error e = f.read(p, member)) return e;
    }
  }
  return list;
}

}  // namespace kestrun::pairing
