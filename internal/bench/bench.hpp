// The bench command: checks a relay end to end and measures it with a
// throw-away agent, a throw-away phone and a small local target server, all
// in this process.
//
// The target server speaks a tiny protocol. The first bytes of a session
// are the command header:
//
//   offset 0, 1 byte   mode: 'e' echo, 'd' download, 'u' upload, 'h' hash,
//                      's' stream, 't' twice
//   offset 1, 8 bytes  byte count, big-endian two's complement
//                      (download, upload and stream; echo, hash and twice
//                      send the mode alone)
//   offset 9, 8 bytes  seed, big-endian (stream only)
//
// Echo copies everything back; download sends `count` bytes and closes;
// upload reads `count` bytes and answers with the acknowledgement byte 0x01.
// The tests' modes check what arrives and where each end of data goes: twice
// answers each chunk it reads with that chunk twice (so the bytes each way
// differ); hash
// reads to the peer's end and answers with the SHA-256 of all that came (32
// bytes), then closes; stream sends `count` bytes of SeededStream(seed), ends its
// own side and reads on to the peer's end (see Served::tail).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "client/client.hpp"

namespace kestrun::bench {


// How long the bench waits for its agent to come online at the relay.
inline constexpr std::chrono::seconds onlineTimeout{15};
// How long a revoked phone's session may take to end.
inline constexpr std::chrono::seconds revokeTimeout{5};
// The payload block sent repeatedly by downloads and uploads.
inline constexpr std::size_t blockSize = 32768;
// The acknowledgement byte of an upload.
inline constexpr unsigned char uploadAck = 0x01;
// Connections the target server serves at once; it is reached only by the
// bench's own agent, which opens one at a time, so more are turned away.
inline constexpr std::size_t maxTargetConns = 64;
// Largest -mb whose byte count still fits the header's 64-bit count.
inline constexpr std::int64_t maxMiB = INT64_MAX / 1048576;
// Most round trips one run times: each sample is kept until the end.
inline constexpr std::int64_t maxPings = 1000000;

// The command header of `mode` ('e', 'h' and 't' without a count).
std::string header(char mode, std::int64_t count = 0);
// The header of a stream of `count` bytes of SeededStream(seed).
std::string streamHeader(std::int64_t count, std::uint64_t seed);

// Pseudo-random bytes from a seed (splitmix64), in any chunking: the same
// seed always gives the same stream.
class SeededStream {
 public:
  explicit SeededStream(std::uint64_t seed) : state_(seed) {}
  void Fill(unsigned char* p, std::size_t n);

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;  // bytes of word_ not yet handed out
};

// What one connection to the target server did, once it has ended.
struct Served {
  char mode = 0;               // 0 when none came
  std::uint64_t received = 0;  // every byte read, the header included
  // For a stream: what came after the server's end of data (at most
  // maxTail bytes), and whether the peer's end followed it.
  std::string tail;
  bool tailEnded = false;
};
inline constexpr std::size_t maxTail = 4096;

struct TargetOptions {
  // Connections served at once; more are turned away.
  std::size_t maxConns = maxTargetConns;
  // Called with each connection's record when it ends (on its strand).
  std::function<void(const Served&)> onServed{};
};

// The local target server on a loopback port the system chose.
class TargetServer : public std::enable_shared_from_this<TargetServer> {
 public:
  // Listens on 127.0.0.1:0; the server is not started yet.
  static base::Result<std::shared_ptr<TargetServer>> Listen(TargetOptions opts = {});
  // "127.0.0.1:PORT".
  std::string address() const { return address_; }
  // Closes the listener (ending serveTarget) and every open connection.
  // Any thread; idempotent.
  void Close();

 private:
  friend base::Error serveTarget(std::shared_ptr<TargetServer> ln);
  friend struct TargetInternals;
  TargetServer(boost::asio::ip::tcp::acceptor acc, std::string address, TargetOptions opts);

  boost::asio::ip::tcp::acceptor acceptor_;  // on its own strand
  std::string address_;
  TargetOptions opts_;
  std::shared_ptr<const std::vector<unsigned char>> payload_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<boost::asio::ip::tcp::socket>> live_;  // guarded by mu_
  std::size_t count_ = 0;  // connections being served; on the acceptor's strand
};

// Fills the payload block, then starts the accept loop of `ln` on the
// runtime: one task per connection, until accepting fails (the listener was
// closed). Fails only when the random source does (closing `ln`).
base::Error serveTarget(std::shared_ptr<TargetServer> ln);

// One of the phone's sessions, used from a plain (non-runtime) thread. It
// has a context of its own under the caller's; the destructor closes it.
class Session {
 public:
  Session(base::Context ctx, transport::RemotePtr remote) : ctx_(std::move(ctx)), remote_(std::move(remote)) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const transport::RemotePtr& remote() const { return remote_; }
  // Writes all of `data`.
  base::Error Write(std::string_view data);
  // Reads exactly one byte into `b`.
  base::Error ReadByte(unsigned char& b);
  // Closes the session (bounded: a peer that does not answer the close is
  // dropped); later calls do nothing.
  void Close();

 private:
  base::Context ctx_;
  transport::RemotePtr remote_;
  bool closed_ = false;
};
using SessionPtr = std::unique_ptr<Session>;

// A client with relay `r` and a fresh identity that is never saved.
base::Result<client::Client> newClient(client::Relay r);

// Opens a session to the agent whose key is `key` and writes `cmd` to it;
// when the write fails the session is closed and the write error returned.
base::Result<SessionPtr> open(const base::Context& ctx, const client::Client& c, const base::Bytes& key,
                              std::string_view cmd);

// Times `count` one-byte round trips on an echo session.
base::Result<std::vector<std::chrono::nanoseconds>> roundTrips(Session& s, std::int64_t count);

// "round trip: min %v, median %v, max %v (%d samples)" for samples (in any
// order; at least one): the median is the one at index count/2 of the
// sorted samples, each shown rounded to 0.1 ms.
std::string roundTripLine(std::vector<std::chrono::nanoseconds> samples);

// The throughput measurements. On a terminal (showProgress) they show the
// bytes moved and the rate on one line rewritten in place.
base::Error download(const base::Context& ctx, const client::Client& c, const base::Bytes& key, std::int64_t n,
                     bool showProgress = false);
base::Error upload(const base::Context& ctx, const client::Client& c, const base::Bytes& key, std::int64_t n,
                   bool showProgress = false);

// The same transfers without the log line: the time they took.
base::Result<std::chrono::nanoseconds> timeDownload(const base::Context& ctx, const client::Client& c,
                                                    const base::Bytes& key, std::int64_t n, bool showProgress = false);
base::Result<std::chrono::nanoseconds> timeUpload(const base::Context& ctx, const client::Client& c,
                                                  const base::Bytes& key, std::int64_t n, bool showProgress = false);

// "%s: %d MiB in %v = %.1f Mbit/s".
std::string reportLine(std::string_view what, std::int64_t n, std::chrono::nanoseconds d);
// Logs reportLine through the process logger.
void report(std::string_view what, std::int64_t n, std::chrono::nanoseconds d);

// The revocation check: an echo session of `phone` must end once the phone
// is removed from `agent`'s device store and its sessions are ended.
base::Error revokeEndsSession(const base::Context& ctx, const agent::AgentPtr& agent, const client::Client& phone,
                              const base::Bytes& key);

// `d` rounded to a multiple of `unit`, halves away from zero.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

}  // namespace kestrun::bench
