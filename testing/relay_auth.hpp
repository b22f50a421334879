// Agent authorizations for tests that need times RelayAuth will not sign.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "identity/identity.hpp"

namespace kestrun::testing {

// The text an agent authorization signs for `path` at time text `ts`.
inline std::string RelayAuthMessage(const std::string& path, const std::string& ts) {
  return "kestrun-agent-auth-v1\n" + path + "\n" + ts;
}

// An agent authorization for any time text, signed with `id`'s key the way
// RelayAuth signs (which only takes times the clock can hold).
inline std::string SignedRelayAuth(const identity::Identity& id, const std::string& path, const std::string& ts) {
  const std::string msg = RelayAuthMessage(path, ts);
  const auto* data = reinterpret_cast<const unsigned char*>(msg.data());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  base::Bytes der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, id.key()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, data, msg.size()) == 1) {
    der.resize(n);
    if (EVP_DigestSign(ctx, der.data(), &n, data, msg.size()) != 1) n = 0;
    der.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  base::Bytes raw(64);
  if (sig == nullptr || BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) != 32) {
    ADD_FAILURE() << "signing failed";
  }
  ECDSA_SIG_free(sig);
  return "KestrunAgent " + base::B64(id.PublicKey()) + "." + ts + "." + base::B64(raw);
}

}  // namespace kestrun::testing
