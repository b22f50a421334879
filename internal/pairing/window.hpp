// A pairing window: a one-time secret that expires.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace kestrun::pairing {

using base::Bytes;
using base::Error;
using base::Result;
using Clock = std::chrono::system_clock;

inline constexpr std::chrono::minutes WindowTTL{5};
inline constexpr int secretBytes = 16;
inline constexpr int maxFailures = 3;

extern const Error ErrClosed;       // "pairing is not open on this computer (show a new QR code)"
extern const Error ErrWrongSecret;  // "this QR code is not valid any more (show a new one)"

class Window {
 public:
  // Fails only when the random source fails.
  static Result<std::shared_ptr<Window>> NewWindow(Clock::time_point now);
  // No error: the pairing may go ahead (the window is then used up).
  Error Redeem(const Bytes& secret, Clock::time_point now);
  const Bytes& Secret() const { return secret_; }
  Clock::time_point expires() const { return expires_; }

 private:
  Window() = default;
  std::mutex mu_;
  Bytes secret_;
  Clock::time_point expires_;
  int failures_ = 0;
  bool done_ = false;
};

}  // namespace kestrun::pairing
