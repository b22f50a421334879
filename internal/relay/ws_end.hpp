// The relay's end of one upgraded WebSocket: the layer under it (bytes that
// came behind the upgrade request first, and the close code check) and the
// transport-independent interface the registry and the session join use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrun::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// At most 123 bytes (what a close frame can carry), cut at a UTF-8 boundary.
websocket::close_reason CloseReason(std::uint16_t code, std::string_view reason);

// Watches the frames a peer sends for close codes that must not be sent
// (RFC 6455 7.4): 0-999, 1004-1006, 1015-2999 and 5000 and above, and 1014,
// which Beast takes for reserved as well. Beast fails the connection with
// 1002 for most of them but accepts 5000 and above, which it would echo and
// the relay would pass on; such a code is replaced by 0 before Beast sees
// it, so that Beast fails the connection for all of them alike.
class CloseCodeCheck {
 public:
  static bool Allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
  }

  // Walks the first `n` bytes of `buffers` (the next bytes of the stream)
  // and returns how many of them may be passed on: all, or all but the
  // last when that is the first byte of a close code whose second byte has
  // not arrived (it is rewritten together with that one).
  template <class Buffers>
  std::size_t Scan(const Buffers& buffers, std::size_t n) {
    std::size_t seen = 0;
    first_ = nullptr;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && seen < n;
         ++it) {
      asio::mutable_buffer b = *it;
      std::size_t len = std::min(b.size(), n - seen);
      Walk(static_cast<unsigned char*>(b.data()), len);
      seen += len;
    }
    if (first_ != nullptr) {
      first_ = nullptr;
      return n - 1;
    }
    return n;
  }

 private:
  // Follows the frames through the `len` bytes at `p`, rewriting a close
  // code that must not be sent.
  void Walk(unsigned char* p, std::size_t len);

  bool header_ = true;  // reading a frame header, else its payload
  unsigned char head_[14] = {};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t remain_ = 0;  // payload bytes left in the current frame
  bool masked_ = false;
  unsigned char mask_[4] = {};
  bool close_ = false;               // at the code of a close frame
  unsigned char* first_ = nullptr;  // its first byte, within one Scan
};

// The layer under a relay WebSocket: serves first the bytes that arrived
// together with the upgrade request (a client may send frames right behind
// it), then reads from `Next`; every byte passes the close code check.
template <class Next>
class Incoming {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  Incoming(Next next, std::string early) : next_(std::move(next)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers}, token,
                                                                             next_);
  }

 private:
  // Bytes read from `Next` at a time when the held byte of a close code
  // waits for its second.
  static constexpr std::size_t moreChunk = 512;

  template <class Buffers>
  struct ReadOp {
    Incoming& s;
    Buffers buffers;
    enum { start, from_early, direct, more } step = start;
    std::size_t before = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case start:
          if (s.pos_ < s.early_.size()) {
            step = from_early;
            asio::post(s.next_.get_executor(), std::move(self));
          } else {
            step = direct;
            s.next_.async_read_some(buffers, std::move(self));
          }
          return;
        case direct: {
          if (n == 0) return self.complete(ec, 0);
          std::size_t k = s.check_.Scan(buffers, n);
          if (k == n) return self.complete(ec, n);
          // Hold the last byte back until its partner arrives.
          std::size_t left = n - 1;
          for (auto it = asio::buffer_sequence_begin(buffers);; ++it) {
            asio::mutable_buffer b = *it;
            if (left < b.size()) {
              s.early_.assign(1, static_cast<const char*>(b.data())[left]);
              break;
            }
            left -= b.size();
          }
          s.pos_ = s.scanned_ = 0;
          if (k > 0) return self.complete({}, k);
          return ReadMore(self);
        }
        case more:
          s.early_.resize(before + n);
          if (n == 0) return self.complete(ec, 0);
          [[fallthrough]];
        case from_early: {
          if (s.scanned_ == s.pos_) {
            auto region = asio::buffer(s.early_.data() + s.pos_, s.early_.size() - s.pos_);
            s.scanned_ = s.pos_ + s.check_.Scan(region, region.size());
          }
          if (s.scanned_ == s.pos_) return ReadMore(self);
          std::size_t m = asio::buffer_copy(buffers, asio::buffer(s.early_.data() + s.pos_, s.scanned_ - s.pos_));
          s.pos_ += m;
          if (s.pos_ == s.early_.size()) {
            std::string().swap(s.early_);
            s.pos_ = s.scanned_ = 0;
          }
          return self.complete({}, m);
        }
      }
    }

    template <class Self>
    void ReadMore(Self& self) {
      step = more;
      before = s.early_.size();
      s.early_.resize(before + moreChunk);
      s.next_.async_read_some(asio::buffer(s.early_.data() + before, moreChunk), std::move(self));
    }
  };

  Next next_;
  std::string early_;        // bytes read but not passed on yet, from pos_
  std::size_t pos_ = 0;      // how much of early_ is passed on
  std::size_t scanned_ = 0;  // how much of early_ is checked
  CloseCodeCheck check_;
};

template <class Next>
void teardown(beast::role_type role, Incoming<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class T>
struct IsTls : std::false_type {};
template <class T>
struct IsTls<beast::ssl_stream<T>> : std::true_type {};

template <class Next, class Handler>
void async_teardown(beast::role_type role, Incoming<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  if constexpr (IsTls<Next>::value) {
    // The TLS shutdown's own failures (data from a peer still sending
    // after close_notify, a peer that closes without answering it) would
    // replace the WebSocket's reason for ending, such as a message over
    // the limit, in the read or close that tore down; the connection is
    // closed either way.
    auto ex = asio::get_associated_executor(handler, s.get_executor());
    async_teardown(role, s.next_layer(),
                   asio::bind_executor(ex, [h = std::forward<Handler>(handler)](beast::error_code) mutable {
                     std::move(h)(beast::error_code{});
                   }));
  } else {
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
  }
}

// One upgraded WebSocket, of either transport. Every operation runs on
// executor(), the I/O thread of the connection.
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
// directly when the caller is on that thread already.
template <class T>
asio::awaitable<T> On(const WsEndPtr& end, asio::awaitable<T> op) {
  auto ex = end->executor();
  if (ex == co_await asio::this_coro::executor) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
}

}  // namespace kestrun::relay
