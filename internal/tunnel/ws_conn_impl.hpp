// The Beast connection behind WsConn, shared by the connection core
// (ws_conn.cpp), the client dial (ws_dial.cpp) and the test server role.
// Not for users of WsConn: include tunnel/ws_conn.hpp.
//
// Every operation of a connection runs on its strand. Beast allows one read
// and one write at a time; writes, pings and the close handshake take turns
// through a small FIFO queue (WriteTurns) so that concurrent writers go out
// one after another. Pongs are seen by the control callback, which only
// runs while a read is active.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tunnel/ws_conn.hpp"

namespace kestrun::tunnel::ws_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The close handshake gets 5 s to send our close frame and 5 s to see the
// peer's. Beast bounds the whole handshake with one timer, so it gets the
// sum; a watchdog drops the connection if even that is not enough (for
// instance when the write turn is held by a stuck write).
constexpr std::chrono::seconds closeSendTimeout{5};
constexpr std::chrono::seconds closeWaitTimeout{5};
constexpr auto closeTimeout = closeSendTimeout + closeWaitTimeout;
// A close to a peer known to be silent waits for no answer: its frame gets
// this long to go out, then the connection is dropped.
constexpr std::chrono::seconds closeSilentTimeout{1};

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
// read no further (Beast would read a refusal's body up to 8 MiB). Every
// other read and write goes straight to `Next`.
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
  // As Beast's own limit for a response header.
  static constexpr std::size_t headerLimit = 8 * 1024;

  template <class Buffers>
  std::size_t TakeReplay(const Buffers& b) {
    std::size_t n = asio::buffer_copy(b, asio::buffer(replay_));
    replay_.erase(0, n);
    if (replay_.empty()) std::string().swap(replay_);
    return n;
  }

  asio::awaitable<error_code> ReadAnswer() {
    std::string raw;  // what came, up to the end of the header and a little past
    std::size_t end = 0;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      if (raw.size() > headerLimit) co_return http::error::header_limit;
      std::size_t have = raw.size();
      raw.resize(have + 2048);
      auto [ec, n] = co_await next_.async_read_some(asio::buffer(raw.data() + have, 2048), use_tuple);
      raw.resize(have + n);
      if (ec) co_return ec;
    }
    end += 4;
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);  // the body is cut here instead
    error_code ec;
    p.put(asio::buffer(raw.data(), end), ec);
    if (ec || !p.is_header_done()) co_return ec ? ec : http::error::bad_value;
    if (p.get().result() == http::status::switching_protocols) {
      replay_ = std::move(raw);  // Beast reads it all again, and the frames behind it
      co_return error_code{};
    }
    Refusal r;
    r.status = p.get().result_int();
    r.status_text = std::to_string(r.status) + " " + std::string(p.get().reason());
    if (auto it = p.get().find(http::field::date); it != p.get().end()) r.date = std::string(it->value());
    r.body.resize(UpgradeRefused::bodyLimit);
    std::size_t got = 0;
    beast::flat_buffer buf(headerLimit);
    buf.commit(asio::buffer_copy(buf.prepare(raw.size() - end), asio::buffer(raw.data() + end, raw.size() - end)));
    while (!p.is_done() && got < r.body.size()) {
      p.get().body().data = r.body.data() + got;
      p.get().body().size = r.body.size() - got;
      auto [rec, n] = co_await http::async_read(next_, buf, p, use_tuple);
      got = r.body.size() - p.get().body().size;
      if (rec && rec != http::error::need_buffer) break;  // the body as far as it came
    }
    r.body.resize(got);
    refusal_ = std::move(r);
    co_return websocket::error::upgrade_declined;
  }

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

using TcpNext = Upgrading<beast::tcp_stream>;
using TlsNext = Upgrading<ssl::stream<beast::tcp_stream>>;

// The FIFO queue of a connection's writers (messages, pings, the close
// handshake): one holds the turn at a time, the others wait in order.
// Strand-bound, like the connection that owns it.
class WriteTurns {
 public:
  explicit WriteTurns(Strand strand) : strand_(strand) {}
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // Waits for the turn: true once it is ours, false when `deadline` passed
  // first, the caller was cancelled or the queue was abandoned.
  asio::awaitable<bool> Enter(SteadyClock::time_point deadline);
  // Ends the turn, handing it to the longest waiter.
  void Leave();
  // Wakes every waiter without the turn (the connection is gone).
  void Abandon();

 private:
  struct Waiter {
    Waiter(Strand s, SteadyClock::time_point at) : timer(s, at) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  Strand strand_;
  bool busy_ = false;
  std::deque<Waiter*> waiters_;
};

// A WebSocket over `Next` (TcpNext or TlsNext), in either role; the opening
// (dial or accept) is done from outside through ws() and the helpers below,
// then Opened() arms the timeouts of an open connection.
template <class Next>
class Conn final : public WsConn {
 public:
  using Ws = websocket::stream<Next, false>;
  static constexpr bool kTLS = std::is_same_v<Next, TlsNext>;

  template <class... A>
  explicit Conn(Strand strand, std::shared_ptr<ssl::context> tls, A&&... a)
      : strand_(strand), tls_(std::move(tls)), ws_(std::forward<A>(a)...), writes_(strand) {
    Init();
  }

  Strand executor() const override { return strand_; }
  asio::awaitable<base::Result<MsgKind>> Read(std::string& out, std::size_t limit) override;
  asio::awaitable<base::Result<ReadPart>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<base::Error> Write(MsgKind kind, asio::const_buffer data) override;
  asio::awaitable<base::Error> Ping(std::chrono::nanoseconds timeout) override;
  asio::awaitable<base::Error> Close(std::uint16_t code, std::string reason) override;
  asio::awaitable<base::Error> CloseSilentPeer(std::uint16_t code, std::string reason) override;
  void Drop() override;
  void Bind(const base::Context& ctx) override;
  void SetReadLimit(std::size_t n) override { read_limit_ = n; }

  // ---- for the opening ----
  Ws& ws() { return ws_; }
  bool dropped() const { return dropped_; }
  // The error of a failed network operation, as callers see it.
  base::Error MapError(error_code ec);
  // Drops the connection when `ctx` is cancelled, while the result lives.
  base::Context::Registration Watch(const base::Context& ctx);
  // The dial's own resolver, cancelled by Drop.
  tcp::resolver& NewResolver() { return resolver_.emplace(strand_); }
  void EndResolve() { resolver_.reset(); }
  // The opening succeeded: the timeouts of an open connection apply.
  void Opened();

 private:
  struct Unturn {
    Conn* c;
    ~Unturn() { c->writes_.Leave(); }
  };

  void Init();
  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  asio::awaitable<bool> OnStrand() const;
  asio::awaitable<base::Error> Lock(SteadyClock::time_point deadline);
  std::size_t Room() const;
  bool OverLimit() const { return read_limit_ != 0 && msg_bytes_ > read_limit_; }
  base::Error TooBig();
  base::Error BeginRead();
  base::Error ReadFailed(error_code ec);
  base::Error StickyOr(base::Error fallback) const { return read_err_ ? read_err_ : fallback; }
  base::Error PeerClose() const;
  void Finish();
  asio::awaitable<base::Error> CloseWithin(std::uint16_t code, std::string reason, SteadyClock::duration bound);
  void StartWatchdog(SteadyClock::duration bound = closeTimeout);

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_
  Ws ws_;
  WriteTurns writes_;
  std::optional<tcp::resolver> resolver_;  // only while dialling
  std::optional<asio::steady_timer> close_timer_;

  std::size_t read_limit_ = 0;  // 0: none
  std::size_t msg_bytes_ = 0;   // of the current incoming message
  bool reading_ = false;
  bool peer_closed_ = false;    // a close frame came in
  base::Error sent_close_;      // set by Close
  bool closing_ = false;
  bool closed_self_ = false;
  bool close_timed_out_ = false;
  bool dropped_ = false;
  base::Error read_err_;
  std::uint64_t pong_seq_ = 0;
  std::vector<asio::steady_timer*> pong_waiters_;

  // Last, so that the links to contexts go first on destruction.
  std::mutex regs_mu_;
  std::vector<base::Context::Registration> regs_;
};

// Compiled once, in ws_conn.cpp.
extern template class Conn<TcpNext>;
extern template class Conn<TlsNext>;

}  // namespace kestrun::tunnel::ws_detail
