// The layer under a relay WebSocket: bytes that came behind the upgrade
// request first, then the connection's, all through the close code check;
// and its teardown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "relay/asio.hpp"
#include "relay/close_code_check.hpp"
#include "relay/errc.hpp"

namespace kestrun::relay {

// The layer under a relay WebSocket: serves first the bytes that arrived
// together with the upgrade request (a client may send frames right behind
// it), then reads from `Next`; every byte passes the close code check.
// A message that has begun must be whole within the message limit: reads
// fail with errc::message_too_slow once it has taken longer, counting only
// the time a read waited for it (not the time the relay spent writing
// elsewhere meanwhile).
template <class Next>
class Incoming {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  Incoming(Next next, std::string early) : next_(std::move(next)), early_(std::move(early)) {}

  // Zero or less: no limit.
  void SetMessageLimit(std::chrono::nanoseconds d) { limit_ = d; }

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

  // Refers to its stream: a read completes (or is destroyed with the
  // io_context at the relay's stop) before the stream goes, since whoever
  // reads holds the WebSocket's end (WsEndPtr) until then.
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
          s.PaceStart();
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
          if (k == n) return Done(self, ec, n);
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
          if (k > 0) return Done(self, {}, k);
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
          return Done(self, {}, m);
        }
      }
    }

    template <class Self>
    void Done(Self& self, beast::error_code ec, std::size_t n) {
      if (!ec && n > 0) {
        if (auto slow = s.PaceEnd()) return self.complete(slow, 0);
      }
      self.complete(ec, n);
    }

    template <class Self>
    void ReadMore(Self& self) {
      step = more;
      before = s.early_.size();
      s.early_.resize(before + moreChunk);
      s.next_.async_read_some(asio::buffer(s.early_.data() + before, moreChunk), std::move(self));
    }
  };

  using Clock = std::chrono::steady_clock;
  void PaceStart() {
    if (limit_.count() <= 0) return;
    read_start_ = Clock::now();
    in_message_ = check_.InMessage();
    ends_ = check_.Ends();
  }
  // After bytes were passed on: the age of the message they leave open.
  beast::error_code PaceEnd() {
    if (limit_.count() <= 0) return {};
    if (!check_.InMessage() || !in_message_ || check_.Ends() != ends_) {
      age_ = {};  // none open, or one that began within this read
      return {};
    }
    age_ += Clock::now() - read_start_;
    if (age_ > limit_) return errc::message_too_slow;
    return {};
  }

  Next next_;
  std::chrono::nanoseconds limit_{0};
  Clock::time_point read_start_{};
  bool in_message_ = false;       // at the start of the read
  std::uint64_t ends_ = 0;        // check_.Ends() then
  Clock::duration age_{};         // time reads waited for the open message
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

}  // namespace kestrun::relay
