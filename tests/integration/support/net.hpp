// Plain TCP on loopback: the integration tests and benchmarks use the
// helpers of the testing library under their own namespace.
#pragma once

#include <cstdint>

#include "testing/net.hpp"
#include "testing/tcp.hpp"

namespace kestrun::integration {

using testing::Dial;
using testing::Echo;
using testing::Fd;
using testing::ReadFull;
using testing::ReadToEnd;
using testing::ShutWrite;
using testing::TcpPair;
using testing::TcpServer;
using testing::WriteAll;

// A port on 127.0.0.1 that refuses connections, held for the whole run.
inline std::uint16_t UnusedPort() { return testing::DeadPort(); }

}  // namespace kestrun::integration
