// The layer under a client WebSocket that reads the server's answer to the
// upgrade request itself, for the dial (ws_dial.cpp). Beast would read a
// refusal's body up to 8 MiB where only its start is kept. Not for users of
// WsConn: include transport/ws_conn.hpp.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "transport/ws_conn.hpp"

namespace kestrun::transport::ws_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A refusal of the upgrade, as Upgrading read it.
struct Refusal {
  unsigned status = 0;
  std::string status_text;  // "401 Unauthorized"
  std::string date;
  std::string body;  // at most UpgradeRefused::bodyLimit bytes
};

// The layer under a WebSocket. On a client, once WatchAnswer() was called,
// the next read takes the server's answer to the upgrade request: a 101 is
// handed on to Beast as it came, any other status ends the handshake with
// upgrade_declined and is kept here with the start of its body, which is
// read no further. Every other read and write goes straight to `Next`, as
// do all of them on a connection that never calls WatchAnswer (the server
// role).
template <class Next>
class Upgrading {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... A>
  explicit Upgrading(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  void WatchAnswer() {
    watching_ = true;
    refusal_.reset();
  }
  const std::optional<Refusal>& refusal() const { return refusal_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Reading the answer runs as a coroutine of its own (ReadAnswer) whose
  // frame and completion use `this` unowned. That is sound because the
  // owner provably joins it first: the read it serves is one of Beast's
  // handshake reads, so `handler` owns that handshake operation, which owns
  // the dial coroutine awaiting it (Dial in ws_dial.cpp), which holds the
  // connection, and with it this layer, by shared pointer until the
  // handshake has completed. So this layer lives until the completion below
  // has run. The buffers `b` belong to that same operation.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!watching_ && replay_.empty()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          if (!watching_) {  // the rest of an answer read before
            std::size_t n = TakeReplay(b);
            asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
            return;
          }
          watching_ = false;
          asio::co_spawn(next_.get_executor(), ReadAnswer(),
                         [this, b, ex, h = std::move(handler)](std::exception_ptr e, error_code ec) mutable {
                           if (e) ec = std::make_error_code(std::errc::not_enough_memory);
                           std::size_t n = ec ? 0 : TakeReplay(b);
                           asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
                         });
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  std::size_t TakeReplay(const Buffers& b) {
    std::size_t n = asio::buffer_copy(b, asio::buffer(replay_));
    replay_.erase(0, n);
    if (replay_.empty()) std::string().swap(replay_);
    return n;
  }

  // Reads the answer's header (and what came behind it): a 101 is kept
  // whole in replay_, a refusal in refusal_ with the start of its body
  // (then upgrade_declined). In ws_upgrade.cpp.
  asio::awaitable<error_code> ReadAnswer();

  Next next_;
  bool watching_ = false;
  std::string replay_;  // an answer to pass on to Beast
  std::optional<Refusal> refusal_;
};

template <class Next>
void teardown(beast::role_type role, Upgrading<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Upgrading<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrun::transport::ws_detail
