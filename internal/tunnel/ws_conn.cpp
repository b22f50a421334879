// WsConn over Beast: plain TCP and TLS clients, and the server role.
//
// Every operation of a connection runs on its strand. Beast allows one read
// and one write at a time; writes, pings and the close handshake share a
// small FIFO lock here so that concurrent writers go out one after another.
// Pongs are seen by the control callback, which only runs while a read is
// active.
//
// Beast finishes a close it did not start (the peer's close frame, a
// message over its limit) inside the read, waiting for the peer to end the
// TCP connection, without a time limit. So the incoming message limit is
// checked here rather than by Beast, a message over it is answered with a
// close handshake of our own, and a received close frame arms the same
// watchdog that bounds our own close handshake.
#include "tunnel/ws_conn.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/utf8.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/spawn.hpp"

namespace kestrun::tunnel {
namespace {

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
// instance when the write lock is held by a stuck write).
constexpr std::chrono::seconds closeSendTimeout{5};
constexpr std::chrono::seconds closeWaitTimeout{5};
constexpr auto closeTimeout = closeSendTimeout + closeWaitTimeout;
// A peer that connects to the server role gets this long to send its
// upgrade request.
constexpr std::chrono::seconds acceptTimeout{30};
// Close reasons are limited by the frame format (125 bytes of payload).
constexpr std::size_t maxCloseReason = 123;
// Whole-message reads grow their buffer by this much at a time.
constexpr std::size_t readChunk = 64 * 1024;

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

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The client TLS context: system roots (honouring SSL_CERT_FILE and
// SSL_CERT_DIR), TLS 1.2 at least. Built once per value of those
// variables, since loading the roots is not free.
base::Result<std::shared_ptr<ssl::context>> ClientTLS() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_key;
  std::string key = EnvOr("SSL_CERT_FILE") + '\n' + EnvOr("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (cached && cached_key == key) return cached;
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* raw = c->native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      ERR_clear_error();
      return base::NewError("tls: cannot load the system's trusted roots");
    }
    c->set_verify_mode(ssl::verify_peer);
    cached = c;
    cached_key = key;
    return c;
  } catch (const std::exception& e) {
    return base::NewError(std::string("tls: ") + e.what());
  }
}

template <class Next>
class Conn final : public WsConn {
 public:
  using Ws = websocket::stream<Next, false>;
  static constexpr bool kTLS = std::is_same_v<Next, TlsNext>;

  template <class... A>
  explicit Conn(Strand strand, std::shared_ptr<ssl::context> tls, A&&... a)
      : strand_(strand), tls_(std::move(tls)), ws_(std::forward<A>(a)...) {
    ws_.auto_fragment(false);
    ws_.read_message_max(0);  // checked here, see above
    // A client masks what it sends; Beast masks into this buffer and writes
    // it out piece by piece. 40 KiB lets a whole session message (a 32 KiB
    // chunk as TLS records) go out in one system call instead of eight.
    ws_.write_buffer_bytes(40 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) {
        ++pong_seq_;
        for (auto* t : pong_waiters_) t->cancel();
      } else if (kind == websocket::frame_type::close) {
        peer_closed_ = true;
        if (!closing_) StartWatchdog();
      }
    });
  }

  Strand executor() const override { return strand_; }

  asio::awaitable<base::Result<MsgKind>> Read(std::string& out, std::size_t limit) override {
    auto self = Self();
    if (!(co_await OnStrand())) {
      co_return co_await onStrand(strand_, self->Read(out, limit));
    }
    out.clear();
    if (auto err = BeginRead()) co_return err;
    // Never more than one byte past the limit is read.
    for (;;) {
      std::size_t room = std::min(limit - std::min(limit, out.size()), Room()) + 1;
      std::size_t have = out.size();
      out.resize(have + std::min(room, readChunk));
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(out.data() + have, out.size() - have), use_tuple);
      out.resize(have + n);
      if (ec) {
        reading_ = false;
        co_return ReadFailed(ec);
      }
      msg_bytes_ += n;
      if (out.size() > limit || OverLimit()) {
        reading_ = false;
        co_return TooBig();
      }
      if (ws_.is_message_done()) {
        msg_bytes_ = 0;
        reading_ = false;
        co_return ws_.got_text() ? MsgKind::text : MsgKind::binary;
      }
    }
  }

  asio::awaitable<base::Result<ReadPart>> ReadSome(asio::mutable_buffer buf) override {
    auto self = Self();
    if (!(co_await OnStrand())) {
      co_return co_await onStrand(strand_, self->ReadSome(buf));
    }
    if (auto err = BeginRead()) co_return err;
    buf = asio::buffer(buf, std::min(buf.size(), Room() + 1));
    auto [ec, n] = co_await ws_.async_read_some(buf, use_tuple);
    reading_ = false;
    if (ec) co_return ReadFailed(ec);
    msg_bytes_ += n;
    if (OverLimit()) co_return TooBig();
    bool done = ws_.is_message_done();
    if (done) msg_bytes_ = 0;
    co_return ReadPart{n, ws_.got_text() ? MsgKind::text : MsgKind::binary, done};
  }

  asio::awaitable<base::Error> Write(MsgKind kind, asio::const_buffer data) override {
    auto self = Self();
    if (!(co_await OnStrand())) {
      co_return co_await onStrand(strand_, self->Write(kind, data));
    }
    if (closing_) co_return StickyOr(sent_close_);
    if (auto err = co_await Lock(SteadyClock::time_point::max())) co_return err;
    Unlocker unlock{this};
    ws_.text(kind == MsgKind::text);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    if (ec) co_return MapError(ec);
    co_return base::Error{};
  }

  asio::awaitable<base::Error> Ping(std::chrono::nanoseconds timeout) override {
    auto self = Self();
    if (!(co_await OnStrand())) {
      co_return co_await onStrand(strand_, self->Ping(timeout));
    }
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
    if (closing_) co_return StickyOr(sent_close_);
    std::uint64_t seen = pong_seq_;
    {
      if (auto err = co_await Lock(deadline)) co_return err;
      Unlocker unlock{this};
      auto [ec] = co_await ws_.async_ping({}, use_tuple);
      if (ec) co_return MapError(ec);
    }
    asio::steady_timer timer(strand_, deadline);
    while (pong_seq_ == seen) {
      if (dropped_ || read_err_) co_return StickyOr(base::ErrClosedConn);
      if (SteadyClock::now() >= deadline) co_return ErrNoPong();
      pong_waiters_.push_back(&timer);
      co_await timer.async_wait(use_tuple);
      std::erase(pong_waiters_, &timer);
    }
    co_return base::Error{};
  }

  asio::awaitable<base::Error> Close(std::uint16_t code, std::string reason) override {
    auto self = Self();
    if (!(co_await OnStrand())) {
      co_return co_await onStrand(strand_, self->Close(code, std::move(reason)));
    }
    if (closing_ || dropped_) co_return base::ErrClosedConn;
    closing_ = true;
    sent_close_ = base::WrapWithText(base::ErrClosedConn, "websocket: sent close " + std::to_string(code) +
                                                             (reason.empty() ? "" : ": " + reason));
    StartWatchdog();
    reason.resize(base::utf8::Truncate(reason, maxCloseReason).size());
    error_code ec;
    {
      if (auto err = co_await Lock(SteadyClock::time_point::max())) {
        co_return close_timed_out_ ? CloseTimedOut() : err;
      }
      Unlocker unlock{this};
      if (read_err_.As<CloseError>() != nullptr) {
        // The peer closed first and Beast already answered it.
        Finish();
        co_return base::Error{};
      }
      auto [e] = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
      ec = e;
    }
    bool timed_out = close_timed_out_;
    Finish();
    if (timed_out) co_return CloseTimedOut();
    if (!ec || ec == websocket::error::closed) co_return base::Error{};
    co_return MapError(ec);
  }

  void Drop() override {
    if (dropped_) return;
    dropped_ = true;
    beast::get_lowest_layer(ws_).close();
    if (resolver_) resolver_->cancel();
    if (close_timer_) close_timer_->cancel();
    for (auto* w : lock_waiters_) w->timer.cancel();
    lock_waiters_.clear();
    for (auto* t : pong_waiters_) t->cancel();
  }

  void Bind(const base::Context& ctx) override {
    auto reg = Watch(ctx);
    std::lock_guard lock(regs_mu_);
    regs_.push_back(std::move(reg));
  }

  void SetReadLimit(std::size_t n) override { read_limit_ = n; }

  // ---- opening ----

  asio::awaitable<base::Result<WsConnPtr>> Dial(base::Context ctx, DialTarget t, DialOptions o) {
    auto self = Self();
    if (o.read_limit) SetReadLimit(o.read_limit);
    auto reg = Watch(ctx);
    base::Error err;
    try {
      err = co_await DialSteps(t, o);
    } catch (const std::exception& e) {
      err = base::NewError(std::string("websocket dial: ") + e.what());
    }
    reg.reset();
    if (ctx.cancelled()) {
      Drop();
      co_return ctx.err();
    }
    if (err) {
      Drop();
      co_return err;
    }
    SetOpenTimeouts();
    co_return WsConnPtr(self);
  }

  asio::awaitable<base::Result<WsConnPtr>> Accept(UpgradeDecider decide) {
    auto self = Self();
    base::Error err;
    try {
      err = co_await AcceptSteps(decide);
    } catch (const std::exception& e) {
      err = base::NewError(std::string("websocket accept: ") + e.what());
    }
    if (err) {
      Drop();
      co_return err;
    }
    SetOpenTimeouts();
    co_return WsConnPtr(self);
  }

 private:
  struct LockWaiter {
    explicit LockWaiter(Strand s, SteadyClock::time_point at) : timer(s, at) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  struct Unlocker {
    Conn* c;
    ~Unlocker() { c->Unlock(); }
  };

  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  // True when the awaiting coroutine's own executor is this connection's
  // strand. (Being on the strand's thread is not enough: a coroutine of
  // another executor can be resumed inline inside one of its handlers, and
  // its operations would then complete off the strand.)
  asio::awaitable<bool> OnStrand() const {
    auto ex = co_await asio::this_coro::executor;
    const Strand* s = ex.template target<Strand>();
    co_return s != nullptr && *s == strand_;
  }

  // The FIFO write lock. Fails with ErrClosedConn once dropped, and with a
  // deadline error when `deadline` passes first.
  asio::awaitable<base::Error> Lock(SteadyClock::time_point deadline) {
    if (dropped_) co_return base::ErrClosedConn;
    if (!locked_) {
      locked_ = true;
      co_return base::Error{};
    }
    LockWaiter w(strand_, deadline);
    lock_waiters_.push_back(&w);
    co_await w.timer.async_wait(use_tuple);
    if (w.granted) {
      if (!dropped_) co_return base::Error{};
      Unlock();
      co_return base::ErrClosedConn;
    }
    std::erase(lock_waiters_, &w);
    co_return dropped_ ? base::ErrClosedConn : ErrNoPong();
  }

  void Unlock() {
    if (!lock_waiters_.empty()) {
      LockWaiter* w = lock_waiters_.front();
      lock_waiters_.pop_front();
      w->granted = true;
      w->timer.cancel();
      return;
    }
    locked_ = false;
  }

  // Bytes the current message may still bring.
  std::size_t Room() const {
    if (read_limit_ == 0) return std::numeric_limits<std::size_t>::max() - 1;
    return read_limit_ - std::min(read_limit_, msg_bytes_);
  }
  bool OverLimit() const { return read_limit_ != 0 && msg_bytes_ > read_limit_; }

  // A message over the limit ends the connection: 1009 (message too big),
  // sent in the background.
  base::Error TooBig() {
    if (!read_err_) read_err_ = ErrMessageTooBig;
    if (!closing_ && !dropped_) {
      // The task owns the connection from the start, not only once it runs.
      auto close = [self = Self()]() -> asio::awaitable<void> {
        (void)co_await self->Close(static_cast<std::uint16_t>(websocket::close_code::too_big), "");
      };
      asio::co_spawn(strand_, std::move(close), asio::detached);
    }
    return read_err_;
  }

  base::Error BeginRead() {
    if (read_err_) return read_err_;
    if (dropped_) return base::ErrClosedConn;
    if (reading_) return base::NewError("websocket: concurrent read");
    reading_ = true;
    return {};
  }

  // Read errors stick: every later read returns the same error.
  base::Error ReadFailed(error_code ec) {
    base::Error err = MapError(ec);
    if (!read_err_) read_err_ = err;
    for (auto* t : pong_waiters_) t->cancel();
    if (!closing_ && close_timer_) close_timer_->cancel();
    return read_err_;
  }

  base::Error StickyOr(base::Error fallback) const { return read_err_ ? read_err_ : fallback; }

  base::Error PeerClose() const {
    const auto& r = ws_.reason();
    std::uint16_t code = r.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(r.code);
    return base::Error(std::make_shared<CloseError>(code, std::string(r.reason.data(), r.reason.size())));
  }

  base::Error MapError(error_code ec) {
    // The peer's close frame was read (also when it answers ours).
    if (ec == websocket::error::closed) return PeerClose();
    if (closing_) return sent_close_;
    if (peer_closed_) return PeerClose();
    if (dropped_ || closed_self_) return base::ErrClosedConn;
    if (ec == websocket::error::message_too_big) return ErrMessageTooBig;
    if (ec == asio::error::operation_aborted && read_err_) return read_err_;
    return base::FromCode(ec);
  }

  static base::Error ErrNoPong() { return base::Wrap(base::ErrDeadlineExceeded, "websocket: no pong"); }
  static base::Error CloseTimedOut() {
    return base::FromCode(std::make_error_code(std::errc::timed_out), "websocket: close handshake timed out");
  }

  // After a close handshake: the socket is closed, later operations fail
  // with ErrClosedConn.
  void Finish() {
    if (close_timer_) close_timer_->cancel();
    closed_self_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void StartWatchdog() {
    close_timer_.emplace(strand_, closeTimeout);
    std::weak_ptr<WsConn> weak = shared_from_this();
    close_timer_->async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        auto* c = static_cast<Conn*>(s.get());
        c->close_timed_out_ = true;
        c->Drop();
      }
    });
  }

  base::Context::Registration Watch(const base::Context& ctx) {
    std::weak_ptr<WsConn> weak = shared_from_this();
    Strand strand = strand_;
    return ctx.on_cancel([weak, strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->Drop();
      });
    });
  }

  void SetOpenTimeouts() {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = closeTimeout;  // Beast applies it to the close handshake
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
  }

  asio::awaitable<base::Error> DialSteps(const DialTarget& t, const DialOptions& o) {
    std::string where = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (auto ep = literalEndpoint(t.host, t.port)) {
      // An address needs no lookup, which would take a trip through the
      // resolver's own thread.
      if (dropped_) co_return base::ErrClosedConn;
      auto [cec] = co_await sock.async_connect(*ep, use_tuple);
      if (cec) co_return base::Wrap(MapError(cec), "dial tcp " + where);
      co_return co_await UpgradeSteps(t, o, where);
    }
    resolver_.emplace(strand_);
    auto [rec, results] = co_await resolver_->async_resolve(t.host, t.port, use_tuple);
    resolver_.reset();
    if (rec) co_return base::Wrap(MapError(rec), "dial tcp " + where);
    if (dropped_) co_return base::ErrClosedConn;
    auto [cec, ep] = co_await asio::async_connect(sock, results, use_tuple);
    if (cec) co_return base::Wrap(MapError(cec), "dial tcp " + where);
    co_return co_await UpgradeSteps(t, o, where);
  }

  // After the TCP connect: TLS when asked, then the upgrade.
  asio::awaitable<base::Error> UpgradeSteps(const DialTarget& t, const DialOptions& o, const std::string& where) {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (kTLS) {
      auto& tls = ws_.next_layer().next_layer();
      SSL* s = tls.native_handle();
      if (IsIPLiteral(t.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
      } else {
        SSL_set_tlsext_host_name(s, t.host.c_str());
        SSL_set1_host(s, t.host.c_str());
      }
      tls.set_verify_mode(ssl::verify_peer);
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) {
        base::Error err = MapError(hec);
        long vr = SSL_get_verify_result(s);
        if (!dropped_ && vr != X509_V_OK) {
          err = base::WrapWithText(err, "tls: " + where + ": certificate verify failed: " +
                                            X509_verify_cert_error_string(vr));
        } else {
          err = base::Wrap(err, "tls: " + where);
        }
        ERR_clear_error();
        co_return err;
      }
    }

    // The dial as a whole is bounded by its context, not by Beast.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator([auth = o.authorization](websocket::request_type& req) {
      req.set(http::field::user_agent, "kestrun");
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    // The answer is read below Beast, which would read a refusal's whole
    // body (up to 8 MiB) where only its start is kept.
    ws_.next_layer().WatchAnswer();
    auto [wec] = co_await ws_.async_handshake(t.host_header, t.target, use_tuple);
    if (!wec) co_return base::Error{};
    if (const auto& r = ws_.next_layer().refusal(); r && !dropped_) {
      auto node = std::make_shared<UpgradeRefused>();
      node->status = r->status;
      node->status_text = r->status_text;
      node->body = r->body;
      node->date = r->date;
      co_return base::Error(std::move(node));
    }
    co_return base::Wrap(MapError(wec), "websocket handshake");
  }

  asio::awaitable<base::Error> AcceptSteps(const UpgradeDecider& decide) {
    auto& stream = beast::get_lowest_layer(ws_);
    beast::flat_buffer buf;
    websocket::request_type req;
    stream.expires_after(acceptTimeout);
    auto [rec, n] = co_await http::async_read(stream, buf, req, use_tuple);
    if (rec) co_return base::Wrap(MapError(rec), "websocket accept");
    UpgradeAnswer answer;
    if (decide) {
      UpgradeRequest ur;
      ur.target = std::string(req.target());
      for (const auto& f : req) ur.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      answer = decide(ur);
    }
    if (answer.status != 101) {
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(answer.status);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      for (const auto& [k, v] : answer.headers) res.set(k, v);
      res.body() = answer.body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      auto node = std::make_shared<UpgradeRefused>();
      node->status = answer.status;
      node->status_text = std::to_string(res.result_int()) + " " + std::string(res.reason());
      node->body = answer.body.substr(0, UpgradeRefused::bodyLimit);
      co_return base::Error(std::move(node));
    }
    stream.expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = acceptTimeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "kestrun"); }));
    auto [aec] = co_await ws_.async_accept(req, use_tuple);
    if (aec) co_return base::Wrap(MapError(aec), "websocket accept");
    co_return base::Error{};
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_
  Ws ws_;
  std::optional<tcp::resolver> resolver_;  // only while dialling
  std::optional<asio::steady_timer> close_timer_;

  std::size_t read_limit_ = 0;  // 0: none
  std::size_t msg_bytes_ = 0;   // of the current incoming message
  bool reading_ = false;
  bool peer_closed_ = false;    // a close frame came in
  base::Error sent_close_;      // set by Close
  bool locked_ = false;
  bool closing_ = false;
  bool closed_self_ = false;
  bool close_timed_out_ = false;
  bool dropped_ = false;
  base::Error read_err_;
  std::deque<LockWaiter*> lock_waiters_;
  std::uint64_t pong_seq_ = 0;
  std::vector<asio::steady_timer*> pong_waiters_;

  // Last, so that the links to contexts go first on destruction.
  std::mutex regs_mu_;
  std::vector<base::Context::Registration> regs_;
};

}  // namespace

const base::Error ErrMessageTooBig = base::NewError("websocket: message too big");

std::string CloseError::Text() const {
  std::string s = "websocket: close " + std::to_string(code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

std::string UpgradeRefused::Text() const { return "websocket: upgrade refused: " + status_text; }

std::string UpgradeRequest::Header(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return v;
    }
  }
  return "";
}

std::optional<asio::ip::tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(n));
}

void WsConn::DropAsync() {
  std::weak_ptr<WsConn> weak = weak_from_this();
  asio::post(executor(), [weak] {
    if (auto s = weak.lock()) s->Drop();
  });
}

asio::awaitable<base::Result<WsConnPtr>> DialWsConn(base::Context ctx, DialTarget target, DialOptions opts) {
  if (opts.timeout > std::chrono::nanoseconds::zero()) {
    ctx = ctx.with_timeout(std::chrono::duration_cast<base::Context::Clock::duration>(opts.timeout));
  }
  if (ctx.cancelled()) co_return ctx.err();
  Strand strand = opts.strand ? *opts.strand : asio::make_strand(IoContext());
  if (target.tls) {
    auto tls = ClientTLS();
    if (!tls) co_return tls.error();
    auto conn = std::make_shared<Conn<TlsNext>>(strand, *tls, strand, **tls);
    co_return co_await onStrand(strand, conn->Dial(ctx, std::move(target), std::move(opts)));
  }
  auto conn = std::make_shared<Conn<TcpNext>>(strand, nullptr, strand);
  co_return co_await onStrand(strand, conn->Dial(ctx, std::move(target), std::move(opts)));
}

asio::awaitable<base::Result<WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock, UpgradeDecider decide) {
  Strand strand = asio::make_strand(IoContext());
  if (const Strand* s = sock.get_executor().target<Strand>()) {
    strand = *s;
  } else if (sock.is_open()) {
    error_code ec;
    auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) co_return base::Wrap(base::FromCode(ec), "websocket accept");
    tcp::socket moved(strand);
    moved.assign(protocol, sock.release(), ec);
    if (ec) co_return base::Wrap(base::FromCode(ec), "websocket accept");
    sock = std::move(moved);
  }
  auto conn = std::make_shared<Conn<TcpNext>>(strand, nullptr, std::move(sock));
  co_return co_await onStrand(strand, conn->Accept(std::move(decide)));
}

asio::awaitable<base::Result<WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock) {
  co_return co_await AcceptWsConn(std::move(sock), UpgradeDecider{});
}

}  // namespace kestrun::tunnel
