// One client WebSocket to the relay (ws or wss), as awaitable operations.
//
// A WsConn lives on one strand of the runtime and is not thread safe: every
// operation is started on executor(). Code on another strand reaches it with
// co_spawn(conn->executor(), ..., use_awaitable). Beast stays inside
// ws_conn.cpp so that users of this header compile quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kestrun::tunnel {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

enum class MsgKind { text, binary };

// The error of a read that met the peer's close frame.
struct CloseError final : base::ErrorNode {
  CloseError(std::uint16_t c, std::string r) : code(c), reason(std::move(r)) {}
  std::string Text() const override;  // "websocket: close CODE: REASON"
  std::uint16_t code;
  std::string reason;
};

// The error of a read that met a message over the read limit (the
// connection is then closed with 1009).
extern const base::Error ErrMessageTooBig;

struct ReadPart {
  std::size_t n = 0;   // bytes placed in the buffer
  MsgKind kind = MsgKind::binary;
  bool done = false;   // this part ended the message
};

class WsConn {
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
  // active meanwhile for the pong to be seen.
  virtual asio::awaitable<base::Error> Ping(std::chrono::nanoseconds timeout) = 0;
  // Close handshake: sends a close frame with `code` and `reason`, then waits
  // for the peer's close (bounded by 5 s for each step).
  virtual asio::awaitable<base::Error> Close(std::uint16_t code, std::string reason) = 0;
  // Drops the connection at once without a handshake. Idempotent; pending
  // operations fail. Must run on executor().
  virtual void Drop() = 0;
  // Drop() from any thread (posted to the strand).
  void DropAsync();

  // Ties the connection to `ctx`: when it is cancelled the connection is
  // dropped. The link lasts until the connection is destroyed.
  virtual void Bind(const base::Context& ctx) = 0;
};

using WsConnPtr = std::shared_ptr<WsConn>;

}  // namespace kestrun::tunnel
