// What the parts of the identity library share: owners for OpenSSL objects
// and the P-256 key operations the key file, the identity and the relay
// authorization each need.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.hpp"

namespace kestrun::identity::detail {

// A deleter calling OpenSSL's free function F.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};

// Shares ownership of `k` (null stays null).
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k);

// True for an EC key on the P-256 curve.
bool IsP256(EVP_PKEY* key);

// A new P-256 key pair from the system's random source.
base::Result<std::shared_ptr<EVP_PKEY>> GenerateKey();

// The key file's text for `key` (key_file.cpp): one PEM block, labelled
// "PRIVATE KEY", of its PKCS #8 PrivateKeyInfo.
base::Result<std::string> KeyFileText(EVP_PKEY* key);
// The P-256 key in a key file's text: the first PEM block that OpenSSL's
// reader takes, holding a PKCS #8 P-256 key. Fails with ErrNotPEM, the
// PKCS #8 parser's error or ErrNotP256, none of them naming a file.
base::Result<std::shared_ptr<EVP_PKEY>> KeyFromText(std::string_view text);

}  // namespace kestrun::identity::detail
