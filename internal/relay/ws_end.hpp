// The relay's end of one upgraded WebSocket: the transport-independent
// interface the registry and the sessions use, over the layer in
// incoming.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/asio.hpp"
#include "relay/incoming.hpp"

namespace kestrun::relay {

// At most 123 bytes (what a close frame can carry), cut at a UTF-8 boundary.
websocket::close_reason CloseReason(std::uint16_t code, std::string_view reason);

// One upgraded WebSocket, of either transport. Every operation runs on
// executor(), the I/O thread of the connection. The operations are
// coroutines of the object: whoever awaits one holds the end (a WsEndPtr)
// until it completes.
class WsEnd {
 public:
  virtual ~WsEnd() = default;
  virtual asio::any_io_executor executor() = 0;

  struct ReadResult {
    beast::error_code ec;
    std::size_t n = 0;
    bool text = false;
  };
  // Reads one whole message, appended to `buf`.
  virtual asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) = 0;
  // Sends one message (text or binary).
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
  WsEndT(Next&& next, std::string early) : ws_(std::move(next), std::move(early)) {}

  websocket::stream<Incoming<Next>>& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
    co_return ReadResult{ec, n, ws_.got_text()};
  }

  asio::awaitable<beast::error_code> Write(bool text, asio::const_buffer data) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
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
