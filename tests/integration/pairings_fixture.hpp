// The two computers pairings_writer saves in turn, shared with the test
// that kills it.
#pragma once

#include <array>
#include <string>

#include "client/pairings.hpp"

namespace kestrun::integration {

// Long names make each save a few kilobytes, so a save that is not atomic
// has a visible window of a partial file.
inline std::array<client::pairedAgent, 2> WriterComputers() {
  return {
      client::pairedAgent{"aaaaaaaaaaaaaaaaaaaaaaaaaa", base::Bytes(91, 0xa1), std::string(3000, 'A'), "vnc"},
      client::pairedAgent{"bbbbbbbbbbbbbbbbbbbbbbbbbb", base::Bytes(91, 0xb2), std::string(3000, 'B'), "rdp"},
  };
}

}  // namespace kestrun::integration
