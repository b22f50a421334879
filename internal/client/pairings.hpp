// The computers a desktop client has paired with: "pairings.json" in the
// client's configuration directory.
//
// The file is a JSON array of objects with the keys "id", "key" (standard
// base64 of the computer's public key), "name" and "proto", in that order,
// indented by two spaces, without a line end after the closing bracket.
// Entries are in the order in which they were last paired, most recent
// last, at most one per ID. A missing file, or one holding null, means no
// pairings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace kestrun::client {

// One remembered computer.
struct pairedAgent {
  std::string ID;   // the computer's ID, derived from Key
  base::Bytes Key;  // its public key (DER SubjectPublicKeyInfo); pins its TLS identity
  std::string Name;   // its name as it reported it when pairing
  std::string Proto;  // "rdp" or "vnc", as it reported it when pairing
  bool operator==(const pairedAgent&) const = default;
};

// The file's text for `list`.
std::string encodePairings(const std::vector<pairedAgent>& list);
// The list in `text`; keys match without regard to letter case, unknown
// keys are ignored.
base::Result<std::vector<pairedAgent>> decodePairings(std::string_view text);

// The list in the file at `path`: empty when there is none. Read and
// decoding errors are returned, prefixed with the path.
base::Result<std::vector<pairedAgent>> loadPairings(const std::string& path);

// Adds `p` as the last entry, replacing any entry with the same ID. The file
// is replaced whole (see base::WriteFileAtomic): a crash leaves the old list
// or the new one. Fails, writing nothing, when the present file cannot be
// read or decoded.
base::Error savePairing(const std::string& path, const pairedAgent& p);

// The remembered computer that `to` names: every entry when `to` is empty,
// else those whose name equals `to` without regard to letter case or whose
// ID begins with `to` in lower case. Fails unless exactly one matches.
base::Result<pairedAgent> choosePairing(const std::string& path, const std::string& to);

}  // namespace kestrun::client
