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
// The shortest and longest time a pairing may be made for.
inline constexpr std::chrono::minutes MinPairFor{1};
inline constexpr std::chrono::hours MaxPairFor{24 * 365};
inline constexpr int secretBytes = 16;
inline constexpr int maxFailures = 3;

extern const Error ErrClosed;       // "pairing is not open on this computer (show a new QR code)"
extern const Error ErrWrongSecret;  // "this QR code is not valid any more (show a new one)"

// No error when `d` lies within MinPairFor and MaxPairFor; else
// "-for must be between 1m0s and 8760h0m0s".
Error CheckPairFor(std::chrono::nanoseconds d);

class Window {
 public:
  // Fails only when the random source fails.
  // `pairFor`: how long the device paired through it stays paired (zero:
  // for good).
  static Result<std::shared_ptr<Window>> NewWindow(Clock::time_point now, std::chrono::nanoseconds pairFor = {});
  // No error: the pairing may go ahead (the window is then used up).
  Error Redeem(const Bytes& secret, Clock::time_point now);
  const Bytes& Secret() const { return secret_; }
  Clock::time_point expires() const { return expires_; }
  std::chrono::nanoseconds pairFor() const { return pair_for_; }

 private:
  Window() = default;
  std::mutex mu_;
  Bytes secret_;
  Clock::time_point expires_;
  std::chrono::nanoseconds pair_for_{0};
  int failures_ = 0;
  bool done_ = false;
};

}  // namespace kestrun::pairing
