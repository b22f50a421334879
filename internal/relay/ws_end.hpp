// The relay's end of one upgraded WebSocket: the transport-independent
// interface the registry and the sessions use, over the layer in
// incoming.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/asio.hpp"
#include "relay/errc.hpp"
#include "relay/incoming.hpp"

namespace kestrun::relay {

// At most 123 bytes (what a close frame can carry), cut at a UTF-8 boundary.
websocket::close_reason CloseReason(std::uint16_t code, std::string_view reason);

// How long a peer may take to take one message, by the idle timeout.
inline std::chrono::nanoseconds WriteLimit(std::chrono::nanoseconds idle_timeout) { return idle_timeout / 2; }

// Why an end's read or write failed, for a log line: the relay's own
// reasons (errc) with the idle timeout that bounded them, else the
// error's message.
std::string EndText(const beast::error_code& ec, std::chrono::nanoseconds idle_timeout);

// One upgraded WebSocket, of either transport. Every operation runs on
// executor(), the I/O thread of the connection. The operations are
// coroutines of the object: whoever awaits one holds the end (a WsEndPtr)
// until it completes.
class WsEnd : public std::enable_shared_from_this<WsEnd> {
 public:
  virtual ~WsEnd() = default;
  virtual asio::any_io_executor executor() = 0;

  struct ReadResult {
    beast::error_code ec;
    std::size_t n = 0;
    bool text = false;
  };
  // Reads one whole message, appended to `buf`. One not whole within the
  // message limit fails with errc::message_too_slow.
  virtual asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) = 0;
  // Sends one message (text or binary). One not taken within the write
  // limit drops the connection and fails with errc::write_stalled.
  virtual asio::awaitable<beast::error_code> Write(bool text, asio::const_buffer data) = 0;
  // Close handshake; drops the connection when it fails.
  virtual asio::awaitable<beast::error_code> Close(websocket::close_reason cr) = 0;
  // The close frame the peer sent (after a read failed with closed).
  virtual websocket::close_reason PeerReason() const = 0;
  // Closes the socket at once; pending operations fail.
  virtual void Drop() = 0;
};

template <class Next>
class WsEndT final : public WsEnd {
 public:
  // `early`: what arrived behind the upgrade request.
  WsEndT(Next&& next, std::string early)
      : ws_(std::move(next), std::move(early)), write_timer_(ws_.get_executor()) {}

  websocket::stream<Incoming<Next>>& ws() { return ws_; }

  // Bounds by the idle timeout (zero or less: none), before the first read
  // or write: a message must arrive whole within it, and be taken by the
  // peer within half of it (WriteLimit). Half, because a write that waits
  // keeps the session from reading the other end, which is pinged and
  // dropped between half the idle timeout and the whole of it after its
  // last read; the write's own failure names the peer at fault.
  void Bound(std::chrono::nanoseconds idle_timeout) {
    ws_.next_layer().SetMessageLimit(idle_timeout);
    write_limit_ = WriteLimit(idle_timeout);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
    // A stalled write dropped the connection under the read as well.
    if (ec && stalled_) ec = errc::write_stalled;
    co_return ReadResult{ec, n, ws_.got_text()};
  }

  asio::awaitable<beast::error_code> Write(bool text, asio::const_buffer data) override {
    ws_.text(text);
    if (write_limit_.count() > 0) {
      write_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(write_limit_));
      // A wait that ran out just as its write completed finds a later
      // write, or none, and leaves it alone.
      write_timer_.async_wait([end = weak_from_this(), gen = ++writes_](const beast::error_code& ec) {
        if (ec) return;
        auto e = end.lock();
        if (!e) return;
        auto& self = static_cast<WsEndT&>(*e);
        if (!self.writing_ || self.writes_ != gen) return;
        self.stalled_ = true;
        self.Drop();
      });
    }
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    writing_ = false;
    write_timer_.cancel();
    if (ec && stalled_) co_return errc::write_stalled;
    co_return ec;
  }

  asio::awaitable<beast::error_code> Close(websocket::close_reason cr) override {
    auto [ec] = co_await ws_.async_close(cr, use_tuple);
    if (ec) Drop();
    co_return ec;
  }

  websocket::close_reason PeerReason() const override { return ws_.reason(); }

  void Drop() override { beast::get_lowest_layer(ws_).close(); }

 private:
  websocket::stream<Incoming<Next>> ws_;
  asio::steady_timer write_timer_;
  std::chrono::nanoseconds write_limit_{0};
  std::uint64_t writes_ = 0;  // writes begun under the limit
  bool writing_ = false;
  bool stalled_ = false;  // the write timer dropped the connection
};

using WsEndPtr = std::shared_ptr<WsEnd>;

// Runs `op` (an operation of `end`) on the end's thread and waits for it;
// directly when the caller is on that thread already. The caller holds
// `end` meanwhile.
template <class T>
asio::awaitable<T> On(const WsEndPtr& end, asio::awaitable<T> op) {
  auto ex = end->executor();
  if (ex == co_await asio::this_coro::executor) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
}

}  // namespace kestrun::relay
