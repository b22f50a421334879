// The Beast connection behind WsConn, shared by the connection core
// (ws_conn.cpp), the client dial (ws_dial.cpp) and the test server role.
// Not for users of WsConn: include transport/ws_conn.hpp.
//
// Every operation of a connection runs on its strand. Beast allows one read
// and one write at a time; writes, pings and the close handshake take turns
// through a small FIFO queue (WriteTurns, ws_write_turns.hpp) so that
// concurrent writers go out one after another. Pongs are seen by the control
// callback, which only runs while a read is active.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/ws_conn.hpp"
#include "transport/ws_upgrade.hpp"
#include "transport/ws_write_turns.hpp"

namespace kestrun::transport::ws_detail {

namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

using TcpNext = Upgrading<beast::tcp_stream>;
using TlsNext = Upgrading<ssl::stream<beast::tcp_stream>>;
// Compiled once, in ws_upgrade.cpp.
extern template class Upgrading<beast::tcp_stream>;
extern template class Upgrading<ssl::stream<beast::tcp_stream>>;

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
  void SetReadLimit(std::size_t n) override { read_limit_ = n; }

  // ---- for the opening ----
  Ws& ws() { return ws_; }
  bool dropped() const { return state_ >= State::dropped; }
  // The error of a failed network operation, as callers see it.
  base::Error MapError(error_code ec);
  // The dial's own resolver, cancelled by Drop.
  tcp::resolver& NewResolver() { return resolver_.emplace(strand_); }
  void EndResolve() { resolver_.reset(); }
  // The slot of the dial's connect race, cancelled by Drop.
  asio::cancellation_slot DialCancelSlot() { return dial_cancel_.slot(); }
  // The opening succeeded: the timeouts of an open connection apply.
  void Opened();

 private:
  // How far the connection is on its way to its end. It only moves on:
  //   the peer's close frame  open → peerClosed, dropped → peerClosedDropped
  //   our close begins        open, peerClosed → closing (refused once
  //                           closing or dropped)
  //   Drop                    open → dropped, peerClosed → peerClosedDropped,
  //                           closing → closingDropped
  //   the watchdog's drop     after the peer's close → peerCloseTimedOut,
  //                           after ours → closeTimedOut (also when a Drop
  //                           came just before it)
  // A close handshake we started outranks the peer's close frame: once
  // closing, that frame leaves the state as it is, and failures report what
  // we sent.
  enum class State : std::uint8_t {
    open,
    peerClosed,  // the peer's close frame came in first; Beast answers it
    closing,     // our close handshake began (sent_close_ says what we sent)
    // The connection is dropped in the states from here on.
    dropped,
    peerClosedDropped,
    closingDropped,
    peerCloseTimedOut,  // the peer closed and did not end TCP in time
    closeTimedOut,      // our close handshake outlived its bound
  };
  bool Closing() const {
    return state_ == State::closing || state_ == State::closingDropped || state_ == State::closeTimedOut;
  }
  bool PeerClosed() const {
    return state_ == State::peerClosed || state_ == State::peerClosedDropped || state_ == State::peerCloseTimedOut;
  }
  bool TimedOut() const { return state_ == State::peerCloseTimedOut || state_ == State::closeTimedOut; }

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
  asio::cancellation_signal dial_cancel_;  // the dial's connect race
  std::optional<asio::steady_timer> close_timer_;

  std::size_t read_limit_ = 0;  // 0: none
  std::size_t msg_bytes_ = 0;   // of the current incoming message
  State state_ = State::open;
  bool reading_ = false;    // a read runs (one at a time)
  base::Error sent_close_;  // what later operations report once closing
  base::Error read_err_;    // the first failed read's error; reads repeat it
  std::uint64_t pong_seq_ = 0;
  std::vector<asio::steady_timer*> pong_waiters_;
};

// Compiled once, in ws_conn.cpp.
extern template class Conn<TcpNext>;
extern template class Conn<TlsNext>;

}  // namespace kestrun::transport::ws_detail
