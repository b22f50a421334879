// One client WebSocket to the relay (ws or wss), as awaitable operations.
//
// A WsConn lives on one strand of the runtime, executor(). Its operations
// run there; awaited from another executor they hop onto the strand and
// back, so they may be awaited from anywhere (one read at a time). Drop
// must run on the strand; DropAsync and Bind work from any thread. Beast
// stays inside ws_conn.cpp (the connection) and ws_dial.cpp (the dial) so
// that users of this header compile quickly.
//
// g++ 12 destroys a lambda temporary that appears inside a co_await
// expression twice: name lambdas before awaiting an operation that takes
// one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "transport/proxy.hpp"

namespace kestrun::transport {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

enum class MsgKind { text, binary };

// The error of a read that met the peer's close frame. A close frame
// without a status reads as code 1005 (no status received).
struct CloseError final : base::ErrorNode {
  CloseError(std::uint16_t c, std::string r) : code(c), reason(std::move(r)) {}
  // "websocket: close CODE: REASON", or "websocket: close CODE" when the
  // reason is empty.
  std::string Text() const override;
  std::uint16_t code;
  std::string reason;
};

// The error of a read that met a message over the read limit (the
// connection is then closed with 1009).
extern const base::Error ErrMessageTooBig;

struct ReadPart {
  std::size_t n = 0;  // bytes placed in the buffer
  MsgKind kind = MsgKind::binary;
  bool done = false;  // this part ended the message
};

// Errors of a connection that was dropped (Drop, a cancelled dial, a close
// that did not finish in time) are base::ErrClosedConn itself, so callers
// can treat them as an ordinary end. Other network errors carry their
// std::error_code (base::FromCode).
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  virtual ~WsConn() = default;

  virtual Strand executor() const = 0;

  // Reads one whole message into `out` (replacing its content); at most
  // `limit` bytes, else the read fails (the stream is then unusable).
  virtual asio::awaitable<base::Result<MsgKind>> Read(std::string& out, std::size_t limit) = 0;
  // Reads the next bytes of the current (or next) message into `buf`.
  virtual asio::awaitable<base::Result<ReadPart>> ReadSome(asio::mutable_buffer buf) = 0;
  // Sends one message. Concurrent writers are queued and sent in turn.
  virtual asio::awaitable<base::Error> Write(MsgKind kind, asio::const_buffer data) = 0;
  // Sends a ping and waits for any pong, at most `timeout`. A read must be
  // active meanwhile for the pong to be seen. A Ping may be cancelled (an
  // Asio cancellation signal, as in a race of awaitables): it then ends
  // with base::ErrCanceled, or throws as the awaiting coroutine asks, and
  // the connection stays as it was; a ping frame once begun is sent whole.
  virtual asio::awaitable<base::Error> Ping(std::chrono::nanoseconds timeout) = 0;
  // Close handshake: sends a close frame with `code` and `reason`, then waits
  // for the peer's close (bounded by 5 s for each step, 10 s in all; then
  // the connection is dropped). A handshake the peer started counts as
  // done. A second Close fails with base::ErrClosedConn.
  virtual asio::awaitable<base::Error> Close(std::uint16_t code, std::string reason) = 0;
  // Close for a peer known to be silent (one that stopped answering pings):
  // sends the close frame as Close does, but bounds the whole close by 1 s
  // and then drops the connection instead of waiting on for the peer's
  // close or its end of TCP. That drop is its ordinary end (no error);
  // otherwise its errors are those of Close.
  virtual asio::awaitable<base::Error> CloseSilentPeer(std::uint16_t code, std::string reason) = 0;
  // Drops the connection at once without a handshake. Idempotent; pending
  // operations fail. Must run on executor().
  virtual void Drop() = 0;
  // Drop() from any thread (posted to the strand).
  void DropAsync();

  // The incoming message limit (bytes). A longer message fails the read
  // with ErrMessageTooBig and closes the connection with 1009.
  virtual void SetReadLimit(std::size_t n) = 0;
};

using WsConnPtr = std::shared_ptr<WsConn>;

// Where and how DialWsConn connects.
struct DialTarget {
  bool tls = false;         // wss: TLS verified against the system's roots
  std::string host;         // DNS name or IP address, without brackets
  std::string port;         // decimal
  std::string host_header;  // the Host header (host[:port] as in the URL)
  std::string target;       // request target: path and query
};

struct DialOptions {
  std::string authorization;            // Authorization header; none when empty
  std::size_t read_limit = 0;           // incoming message limit; 0 for none
  std::chrono::nanoseconds timeout{0};  // bound on the whole dial; 0 for none
  // The strand the connection lives on; a new one when unset. A caller that
  // runs on the strand it names spares its operations the hop to another
  // thread and back.
  std::optional<Strand> strand;
  // wss: the roots to trust (a PEM file) in place of the system's, read
  // for this dial; the system's when empty.
  std::string trust_file;
  // The proxy to tunnel through; a direct dial when unset. TLS and the
  // upgrade run through the tunnel exactly as without it.
  std::optional<Proxy> proxy;
};

// The error of an upgrade that the server answered with a status other
// than 101.
struct UpgradeRefused final : base::ErrorNode {
  std::string Text() const override;  // "websocket: upgrade refused: STATUS REASON"
  unsigned status = 0;                // 401
  std::string status_text;            // "401 Unauthorized"
  std::string body;                   // the start of the body (at most bodyLimit)
  std::string date;                   // the Date header, "" when absent
  static constexpr std::size_t bodyLimit = 4096;
};

// The endpoint of an IP address (without brackets) and a decimal port,
// which need no lookup; nullopt for a host name or a port out of range.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port);

// Opens a client WebSocket: TCP (resolve, connect), TLS when asked, then
// the upgrade with no subprotocol and no compression. A dial that outlives
// opts.timeout fails with base::ErrDeadlineExceeded; cancelling the
// awaiting coroutine (an Asio cancellation signal) fails it with
// base::ErrCanceled. Either drops the connection under way. May be awaited
// from any executor.
asio::awaitable<base::Result<WsConnPtr>> DialWsConn(DialTarget target, DialOptions opts);

}  // namespace kestrun::transport
