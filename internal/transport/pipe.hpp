// The far end of a session (Remote) and the two-way copy between it and a
// local TCP or Unix-socket connection (Pipe).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/stream.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::transport {

// Copy buffers: one chunk per direction is all a pipe holds of its own.
inline constexpr std::size_t chunkSize = 32768;

// A running pipe's byte counts so far, in the sense of Stats (Up from the
// local connection to the remote); the pipe adds to them as it delivers,
// anyone may read them.
struct PipeCounters {
  std::atomic<std::int64_t> up{0};
  std::atomic<std::int64_t> down{0};
};

// A pipe's tunables; the defaults are the product's.
struct PipeOptions {
  // How long the local server may go on sending after the far end finished
  // before its connection is closed. Remote-desktop servers answer a
  // viewer's end promptly; ten seconds covers a slow one without keeping a
  // dead session around.
  std::chrono::nanoseconds halfCloseGrace = std::chrono::seconds(10);
  // Receive buffer asked for the local connection (the kernel doubles it
  // and caps it at net.core.rmem_max); 0 leaves it to the kernel's
  // autotuning. Autotuning lets a fast local server run megabytes ahead of
  // the pipe, and the pipe then reads data that has left the CPU's caches:
  // a bounded buffer moved about 12 % more per second of the pipe's thread
  // in a bulk download. The local server is on this machine or its LAN,
  // where a megabyte covers the round trip many times over.
  int localReceiveBuffer = 1 << 20;
  // When set, kept up to date while the pipe runs.
  std::shared_ptr<PipeCounters> counters{};
};

// The far end of a pipe. Every operation starts on executor() (the
// session's strand); one Read and one Write may run at once.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual Strand executor() const = 0;
  // Drops the far end at once; harmless after Close. Any thread.
  virtual void Abort() = 0;
  // The normal close.
  virtual asio::awaitable<base::Error> Close() = 0;
  // Ends the outgoing data; the incoming side stays open.
  virtual asio::awaitable<base::Error> CloseWrite() = 0;
  // Up to buf.size() bytes; ErrEOF at the far end's end of data.
  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buf) = 0;
  // All of `data`, or the count written and the error.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer data) = 0;
};
using RemotePtr = std::shared_ptr<Remote>;

// A pipe's byte counts: Up from the local connection to the remote, Down
// the other way, both as delivered (plaintext); Duration from the start of
// copying until both directions had finished.
struct Stats {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::chrono::nanoseconds Duration{0};
  // "up 1.5 KiB, down 0 B"
  std::string String() const;
};

struct PipeResult {
  Stats stats;
  base::Error err;  // none for an ordinary end (see quiet)
};

// Copies both ways between `local` and `remote` until both directions have
// finished or one fails. The local end reaching its end half-closes the
// remote (CloseWrite) and the pipe waits for the far end, without a limit
// of its own; the far end finishing half-closes `local`, which then gets
// opts.halfCloseGrace to finish before it is closed. Cancelling the
// awaiting coroutine (an Asio cancellation signal) aborts the remote at
// once, which ends the pipe as an ordinary end. Returns with `local` closed and the remote closed (no
// error) or aborted. Everything of the pipe runs on remote->executor()
// (awaited from elsewhere, the pipe moves there once); the local socket
// should belong to the same strand's io_context. A Unix socket is piped
// exactly like a TCP connection (it has no Nagle delay to turn off).
asio::awaitable<PipeResult> Pipe(asio::ip::tcp::socket local, RemotePtr remote, PipeOptions opts = {});
asio::awaitable<PipeResult> Pipe(asio::local::stream_protocol::socket local, RemotePtr remote, PipeOptions opts = {});

// Half-closes a local connection for writing; failures are ignored.
void closeWrite(asio::ip::tcp::socket& local);

// No error for the ordinary ends of a session: none, end of stream, a
// closed connection, a cancellation, a WebSocket close with 1000.
// Anything else comes back as it is: whoever starts a pipe classifies the
// rest of its endings (a relay's close through describe).
base::Error quiet(const base::Error& err);

// "512 B", "1.5 KiB", "3.2 MiB" (one decimal, from 1024 and 1048576 on).
std::string byteCount(std::int64_t n);

}  // namespace kestrun::transport
