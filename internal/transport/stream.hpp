// A relay session WebSocket as a byte stream with a half-close.
//
// Wire conventions, the same in both directions and at both ends:
//   - data travels in binary messages; each write is exactly one binary
//     message and message boundaries mean nothing to the reader;
//   - the text message eofMessage, {"type":"eof"}, ends one direction (the
//     sender writes no data after it; the other direction stays open);
//   - a close handshake with 1000 also ends the stream for the reader; any
//     other close, or a broken connection, is an error;
//   - other text messages are ignored; one over 4096 bytes fails the read.
//
// A Stream is a cheap copyable handle on shared state. It lives on the
// WebSocket's strand: every operation except Abort() must be started there.
// One read and one write may be in flight at a time (TLS serialises each
// side); Abort() is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::transport {

// The half-close marker (14 bytes).
inline constexpr std::string_view eofMessage = R"({"type":"eof"})";

// Longest text message a stream reader accepts.
inline constexpr std::size_t textLimit = 4096;

// How long Finish usually waits for the peer to end its side; the agent's
// and the client's options start from it.
inline constexpr std::chrono::nanoseconds defaultFinishTimeout = std::chrono::seconds(5);

// The error of a read that met a text message over textLimit.
extern const base::Error ErrTextTooLong;

// A count of bytes moved and the error that stopped the operation, if any.
// End of stream is base::ErrEOF with n == 0.
struct IoResult {
  std::size_t n = 0;
  base::Error err;
};

class Stream {
 public:
  using executor_type = Strand;

  // A stream over `ws`; Abort() (or dropping `ws`) ends it. Construct on
  // ws->executor().
  explicit Stream(WsConnPtr ws);

  executor_type get_executor() const noexcept;

  // The next data bytes, at most buf.size(). A zero-size buffer completes
  // at once with 0 and no error. ErrEOF after the eof marker or a close
  // with 1000 (and at once on every read after that); other failures are
  // returned as they are and repeated by later reads.
  asio::awaitable<IoResult> Read(asio::mutable_buffer buf);
  // Sends `data` as one binary message (nothing for an empty buffer).
  // Returns the full length, or 0 and the error.
  asio::awaitable<IoResult> Write(asio::const_buffer data);
  // Sends eofMessage as a text message.
  asio::awaitable<base::Error> CloseWrite();
  // Close handshake with 1000 and an empty reason.
  asio::awaitable<base::Error> Close();
  // Drops the connection at once; pending operations fail. Any thread.
  void Abort() const;
  // The orderly end after a pairing exchange or a refused session: sends
  // the eof marker, discards what still arrives until the peer ends its
  // side (at most `timeout`, then the stream is aborted) and closes with
  // 1000. A failed eof write aborts at once. Reports nothing.
  asio::awaitable<void> Finish(std::chrono::nanoseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace kestrun::transport
