// Loopback helpers shared by the unit tests, the integration tests and the
// benchmarks: a port that refuses connections and an incremental SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrun::testing {

// A port on 127.0.0.1 where a connection is refused: a socket bound to it
// and never listening, held until the process ends, so that no other test
// running meanwhile can take the port.
std::uint16_t DeadPort();

using Digest = std::array<unsigned char, 32>;

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, std::size_t n);
  Digest Final();

 private:
  void* ctx_;
};

}  // namespace kestrun::testing
