// The connection core of WsConn over Beast: reading, writing, pings, the
// close handshake and dropping. Opening a connection is elsewhere (the
// client dial in ws_dial.cpp, the answer to its upgrade in ws_upgrade.cpp),
// and so is the writers' queue (ws_write_turns.cpp).
//
// Beast finishes a close it did not start (the peer's close frame, a
// message over its limit) inside the read, waiting for the peer to end the
// TCP connection, without a time limit. So the incoming message limit is
// checked here rather than by Beast, a message over it is answered with a
// close handshake of our own, and a received close frame arms the same
// watchdog that bounds our own close handshake.
#include "transport/ws_conn_impl.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "transport/spawn.hpp"

namespace kestrun::transport {
namespace ws_detail {
namespace {

// Close reasons are limited by the frame format (125 bytes of payload).
constexpr std::size_t maxCloseReason = 123;
// Whole-message reads grow their buffer by this much at a time.
constexpr std::size_t readChunk = 64 * 1024;

base::Error ErrNoPong() { return base::Wrap(base::ErrDeadlineExceeded, "websocket: no pong"); }
base::Error CloseTimedOut() {
  return base::FromCode(std::make_error_code(std::errc::timed_out), "websocket: close handshake timed out");
}

}  // namespace

template <class Next>
void Conn<Next>::Init() {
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
      if (Closing()) return;
      if (state_ == State::open) state_ = State::peerClosed;
      if (state_ == State::dropped) state_ = State::peerClosedDropped;
      StartWatchdog();
    }
  });
}

template <class Next>
asio::awaitable<base::Result<MsgKind>> Conn<Next>::Read(std::string& out, std::size_t limit) {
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

template <class Next>
asio::awaitable<base::Result<ReadPart>> Conn<Next>::ReadSome(asio::mutable_buffer buf) {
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

template <class Next>
asio::awaitable<base::Error> Conn<Next>::Write(MsgKind kind, asio::const_buffer data) {
  auto self = Self();
  if (!(co_await OnStrand())) {
    co_return co_await onStrand(strand_, self->Write(kind, data));
  }
  if (Closing()) co_return StickyOr(sent_close_);
  if (auto err = co_await Lock(SteadyClock::time_point::max())) co_return err;
  Unturn unturn{this};
  ws_.text(kind == MsgKind::text);
  auto [ec, n] = co_await ws_.async_write(data, use_tuple);
  if (ec) co_return MapError(ec);
  co_return base::Error{};
}

template <class Next>
asio::awaitable<base::Error> Conn<Next>::Ping(std::chrono::nanoseconds timeout) {
  auto self = Self();
  if (!(co_await OnStrand())) {
    co_return co_await onStrand(strand_, self->Ping(timeout));
  }
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  if (Closing()) co_return StickyOr(sent_close_);
  std::uint64_t seen = pong_seq_;
  {
    if (auto err = co_await Lock(deadline)) {
      auto cs = co_await asio::this_coro::cancellation_state;
      co_return cs.cancelled() != asio::cancellation_type::none ? base::ErrCanceled : err;
    }
    Unturn unturn{this};
    // The ping frame itself is not cancelled: a frame cut short would
    // break the connection for everyone else using it. It is small, and a
    // stuck socket ends with Drop.
    auto [ec] = co_await ws_.async_ping({}, asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    if (ec) co_return MapError(ec);
  }
  // The wait for the pong is cancellable; its timer is known to the pong
  // callback only while this frame holds it.
  struct PongWaiter {
    Conn* c;
    asio::steady_timer timer;
    PongWaiter(Conn* conn, SteadyClock::time_point at) : c(conn), timer(conn->strand_, at) {
      c->pong_waiters_.push_back(&timer);
    }
    ~PongWaiter() { std::erase(c->pong_waiters_, &timer); }
  } waiter(this, deadline);
  while (pong_seq_ == seen) {
    if (dropped() || read_err_) co_return StickyOr(base::ErrClosedConn);
    if (SteadyClock::now() >= deadline) co_return ErrNoPong();
    co_await waiter.timer.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return base::ErrCanceled;
  }
  co_return base::Error{};
}

template <class Next>
asio::awaitable<base::Error> Conn<Next>::Close(std::uint16_t code, std::string reason) {
  co_return co_await CloseWithin(code, std::move(reason), closeTimeout);
}

// The peer will not answer, so the handshake is not waited for: Beast's
// close would sit in the peer's close and then in its end of TCP. The
// watchdog's drop after the short bound is the planned end, not a failure.
template <class Next>
asio::awaitable<base::Error> Conn<Next>::CloseSilentPeer(std::uint16_t code, std::string reason) {
  auto self = Self();
  if (!(co_await OnStrand())) {
    co_return co_await onStrand(strand_, self->CloseSilentPeer(code, std::move(reason)));
  }
  base::Error err = co_await CloseWithin(code, std::move(reason), closeSilentTimeout);
  if (TimedOut()) co_return base::Error{};
  co_return err;
}

// The close handshake, dropped by the watchdog when not done within `bound`.
template <class Next>
asio::awaitable<base::Error> Conn<Next>::CloseWithin(std::uint16_t code, std::string reason,
                                                     SteadyClock::duration bound) {
  auto self = Self();
  if (!(co_await OnStrand())) {
    co_return co_await onStrand(strand_, self->CloseWithin(code, std::move(reason), bound));
  }
  if (Closing() || dropped()) co_return base::ErrClosedConn;
  state_ = State::closing;
  sent_close_ = base::WrapWithText(
      base::ErrClosedConn, "websocket: sent close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason));
  StartWatchdog(bound);
  reason.resize(base::utf8::Truncate(reason, maxCloseReason).size());
  error_code ec;
  {
    if (auto err = co_await Lock(SteadyClock::time_point::max())) {
      co_return TimedOut() ? CloseTimedOut() : err;
    }
    Unturn unturn{this};
    if (read_err_.As<CloseError>() != nullptr) {
      // The peer closed first and Beast already answered it.
      Finish();
      co_return base::Error{};
    }
    auto [e] =
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
    ec = e;
  }
  bool timed_out = TimedOut();
  Finish();
  if (timed_out) co_return CloseTimedOut();
  if (!ec || ec == websocket::error::closed) co_return base::Error{};
  co_return MapError(ec);
}

template <class Next>
void Conn<Next>::Drop() {
  switch (state_) {
    case State::open:
      state_ = State::dropped;
      break;
    case State::peerClosed:
      state_ = State::peerClosedDropped;
      break;
    case State::closing:
      state_ = State::closingDropped;
      break;
    default:
      return;  // dropped before
  }
  beast::get_lowest_layer(ws_).close();
  if (resolver_) resolver_->cancel();
  dial_cancel_.emit(asio::cancellation_type::terminal);
  if (close_timer_) close_timer_->cancel();
  writes_.Abandon();
  for (auto* t : pong_waiters_) t->cancel();
}

// True when the awaiting coroutine's own executor is this connection's
// strand. (Being on the strand's thread is not enough: a coroutine of
// another executor can be resumed inline inside one of its handlers, and
// its operations would then complete off the strand.)
template <class Next>
asio::awaitable<bool> Conn<Next>::OnStrand() const {
  auto ex = co_await asio::this_coro::executor;
  const Strand* s = ex.template target<Strand>();
  co_return s != nullptr&&* s == strand_;
}

// The write turn. Fails with ErrClosedConn once dropped, and with a
// deadline error when `deadline` passes first.
template <class Next>
asio::awaitable<base::Error> Conn<Next>::Lock(SteadyClock::time_point deadline) {
  if (dropped()) co_return base::ErrClosedConn;
  bool ours = co_await writes_.Enter(deadline);
  if (ours && !dropped()) co_return base::Error{};
  if (ours) {
    writes_.Leave();
    co_return base::ErrClosedConn;
  }
  co_return dropped() ? base::ErrClosedConn : ErrNoPong();
}

// Bytes the current message may still bring.
template <class Next>
std::size_t Conn<Next>::Room() const {
  if (read_limit_ == 0) return std::numeric_limits<std::size_t>::max() - 1;
  return read_limit_ - std::min(read_limit_, msg_bytes_);
}

// A message over the limit ends the connection: 1009 (message too big),
// sent in the background.
template <class Next>
base::Error Conn<Next>::TooBig() {
  if (!read_err_) read_err_ = ErrMessageTooBig;
  if (!Closing() && !dropped()) {
    // The task owns the connection from the start, not only once it runs.
    auto close = [self = Self()]() -> asio::awaitable<void> {
      (void)co_await self->Close(static_cast<std::uint16_t>(websocket::close_code::too_big), "");
    };
    asio::co_spawn(strand_, std::move(close), asio::detached);
  }
  return read_err_;
}

template <class Next>
base::Error Conn<Next>::BeginRead() {
  if (read_err_) return read_err_;
  if (dropped()) return base::ErrClosedConn;
  if (reading_) return base::NewError("websocket: concurrent read");
  reading_ = true;
  return {};
}

// Read errors stick: every later read returns the same error.
template <class Next>
base::Error Conn<Next>::ReadFailed(error_code ec) {
  base::Error err = MapError(ec);
  if (!read_err_) read_err_ = err;
  for (auto* t : pong_waiters_) t->cancel();
  if (!Closing() && close_timer_) close_timer_->cancel();
  return read_err_;
}

template <class Next>
base::Error Conn<Next>::PeerClose() const {
  const auto& r = ws_.reason();
  std::uint16_t code = r.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(r.code);
  return base::Error(std::make_shared<CloseError>(code, std::string(r.reason.data(), r.reason.size())));
}

template <class Next>
base::Error Conn<Next>::MapError(error_code ec) {
  // The peer's close frame was read (also when it answers ours).
  if (ec == websocket::error::closed) return PeerClose();
  if (Closing()) return sent_close_;
  if (PeerClosed()) return PeerClose();
  if (dropped()) return base::ErrClosedConn;
  if (ec == websocket::error::message_too_big) return ErrMessageTooBig;
  if (ec == asio::error::operation_aborted && read_err_) return read_err_;
  return base::FromCode(ec);
}

// After a close handshake: the socket is closed, later operations fail
// with ErrClosedConn.
template <class Next>
void Conn<Next>::Finish() {
  if (close_timer_) close_timer_->cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

template <class Next>
void Conn<Next>::StartWatchdog(SteadyClock::duration bound) {
  close_timer_.emplace(strand_, bound);
  std::weak_ptr<WsConn> weak = shared_from_this();
  close_timer_->async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      auto* c = static_cast<Conn*>(s.get());
      c->Drop();
      if (c->Closing()) {
        c->state_ = State::closeTimedOut;
      } else if (c->PeerClosed()) {
        c->state_ = State::peerCloseTimedOut;
      }
    }
  });
}

template <class Next>
void Conn<Next>::Opened() {
  websocket::stream_base::timeout to{};
  to.handshake_timeout = closeTimeout;  // Beast applies it to the close handshake
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws_.set_option(to);
}

template class Conn<TcpNext>;
template class Conn<TlsNext>;

}  // namespace ws_detail

const base::Error ErrMessageTooBig = base::NewError("websocket: message too big");

std::string CloseError::Text() const {
  std::string s = "websocket: close " + std::to_string(code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

void WsConn::DropAsync() {
  std::weak_ptr<WsConn> weak = weak_from_this();
  asio::post(executor(), [weak] {
    if (auto s = weak.lock()) s->Drop();
  });
}

}  // namespace kestrun::transport
