// The pairing invite and its "kestrun-pair:1?" URI.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace kestrun::pairing {

// The fields a pairing code carries: URI writes them as a query string, and ParseURI restores an
// equal Invite or returns an error.
struct Invite {
  std::string Relay;
  base::Bytes AgentKey;
  base::Bytes Secret;
  std::string Name;
  std::string Proto;

  std::string URI() const;
  std::string AgentID() const;
  bool operator==(const Invite&) const = default;
};

base::Result<Invite> ParseURI(std::string_view text);

}  // namespace kestrun::pairing
