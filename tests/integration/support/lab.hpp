// The local target server the sessions reach, and the pieces around it:
// deterministic bulk data with its SHA-256, and a proxy that plays a relay
// sending a client to another computer than the one it asked for.
#pragma once

#include "testing/net.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net.hpp"
#include "testing/relay.hpp"

namespace kestrun::integration {

using testing::Digest;

// Pseudo-random bytes from a seed (splitmix64), in any chunking: the same
// seed always gives the same stream.
class DataStream {
 public:
  explicit DataStream(std::uint64_t seed) : state_(seed) {}
  void Fill(unsigned char* p, std::size_t n);

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;  // bytes of word_ not yet handed out
};

using testing::Sha256;  // testing/net.hpp

// SHA-256 of `n` bytes of DataStream(seed).
Digest ExpectedDigest(std::uint64_t seed, std::uint64_t n);

// The target's protocol: the first byte a connection sends picks what the
// server does with it.
//   'E'                      echo everything, half-close after the peer's end
//   'U'                      read until the peer's end, then send the SHA-256
//                            of what came (32 bytes) and close
//   'D' size(8) seed(8)      (big endian) send `size` bytes of DataStream(seed), half-close,
//                            keep what still arrives (see tail()) until the
//                            peer's end
//   'S'                      discard everything until the peer's end, then
//                            send the count (8, big endian) and close
//   'Z' size(8)              send `size` bytes of one fixed buffer and close
//   'T'                      answer each chunk received with it twice, until
//                            the peer's end
//   'P'                      answer each byte with the same byte, one at a
//                            time (round-trip timing)
// Every byte received counts in TcpServer::received().
class LabServer {
 public:
  LabServer();
  std::uint16_t port() const { return server_.port(); }
  std::string address() const { return server_.address(); }
  TcpServer& tcp() { return server_; }
  // What the last 'D' connection received after its half-close.
  std::string tail();

 private:
  void serve(TcpServer& s, int fd);
  std::mutex mu_;
  std::string tail_;
  TcpServer server_;  // last: its threads use the members above
};

// Request bytes for 'D' and 'Z'.
std::string DownloadRequest(std::uint64_t size, std::uint64_t seed);
std::string ZerosRequest(std::uint64_t size);
// Reads an 8-byte big-endian count.
bool ReadCount(int fd, std::uint64_t& v);

// A relay in front of another that rewrites upgrade targets.
using testing::RoutingProxy;

}  // namespace kestrun::integration
