// The check of the close codes a peer sends, on the bytes under the
// WebSocket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>

#include "relay/asio.hpp"

namespace kestrun::relay {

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

  // Whether the bytes walked so far stop inside a message: within a frame
  // (its header or payload) or between the frames of a fragmented one.
  bool InMessage() const { return !header_ || have_ > 0 || fragmented_; }
  // Messages (and control frames) walked to their end so far.
  std::uint64_t Ends() const { return ends_; }

 private:
  // Follows the frames through the `len` bytes at `p`, rewriting a close
  // code that must not be sent.
  void Walk(unsigned char* p, std::size_t len);
  // At the end of a frame's payload.
  void FrameDone() {
    header_ = true;
    ends_ += !fragmented_;
  }

  bool header_ = true;  // reading a frame header, else its payload
  unsigned char head_[14] = {};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t remain_ = 0;  // payload bytes left in the current frame
  bool masked_ = false;
  unsigned char mask_[4] = {};
  bool fragmented_ = false;  // a data frame without FIN came, its final one not yet
  std::uint64_t ends_ = 0;
  bool close_ = false;               // at the code of a close frame
  unsigned char* first_ = nullptr;  // its first byte, within one Scan
};

}  // namespace kestrun::relay
