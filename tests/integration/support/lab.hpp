// The local target server the sessions reach, and the pieces around it:
// the SHA-256 of its deterministic bulk data, and a proxy that plays a relay
// sending a client to another computer than the one it asked for.
#pragma once

#include "testing/net.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench.hpp"
#include "net.hpp"
#include "testing/relay.hpp"

namespace kestrun::integration {

using testing::Digest;

// Pseudo-random bytes from a seed, as the target's stream mode sends them.
using DataStream = bench::SeededStream;

using testing::Sha256;  // testing/net.hpp

// SHA-256 of `n` bytes of DataStream(seed).
Digest ExpectedDigest(std::uint64_t seed, std::uint64_t n);

// The local target server: the bench's target server (its protocol in
// bench/bench.hpp: bench::header and bench::streamHeader make the
// requests), serving on the runtime, with what its connections did kept
// for the tests.
class LabServer {
 public:
  LabServer();
  ~LabServer();
  LabServer(const LabServer&) = delete;
  LabServer& operator=(const LabServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return address_; }
  // Waits (bounded) until `n` connections have ended.
  bool WaitDone(std::size_t n, std::chrono::milliseconds timeout);
  // Every byte received so far by the connections that have ended,
  // headers included.
  std::uint64_t received();
  // What the last stream connection received after its own end of data.
  std::string tail();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t ended = 0;
    std::uint64_t received = 0;
    std::string tail;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<bench::TargetServer> server_;
  std::uint16_t port_ = 0;
  std::string address_;
};

// A relay in front of another that rewrites upgrade targets.
using testing::RoutingProxy;

}  // namespace kestrun::integration
