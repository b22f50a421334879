#include "pairing/window.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

#include "base/format.hpp"
#include "identity/identity.hpp"

namespace kestrun::pairing {

const Error ErrClosed = base::NewError("pairing is not open on this computer (show a new QR code)");
const Error ErrWrongSecret = base::NewError("this QR code is not valid any more (show a new one)");

Error CheckPairFor(std::chrono::nanoseconds d) {
  if (d >= MinPairFor && d <= MaxPairFor) return {};
  return base::NewError("-for must be between " + base::DurationText(MinPairFor) + " and " +
                        base::DurationText(MaxPairFor));
}

Result<std::shared_ptr<Window>> Window::NewWindow(Clock::time_point now, std::chrono::nanoseconds pairFor) {
  Bytes secret(secretBytes);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return identity::SslError("random source failed");
  std::shared_ptr<Window> w(new Window());
  w->secret_ = std::move(secret);
  w->expires_ = now + WindowTTL;
  w->pair_for_ = pairFor;
  return w;
}

Error Window::Redeem(const Bytes& secret, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A secret presented exactly at the expiry is still considered.
  if (done_ || now > expires_) return ErrClosed;
  // Every byte is looked at, so the time taken tells nothing about how much
  // of a guess was right.
  bool equal = secret.size() == secret_.size() &&
               CRYPTO_memcmp(secret.data(), secret_.data(), secret_.size()) == 0;
  if (equal) {
    done_ = true;
    return {};
  }
  if (++failures_ >= maxFailures) done_ = true;
  return ErrWrongSecret;
}

}  // namespace kestrun::pairing
