/*
 * Turns a P-256 key into an identity and derives its printable names. A new or existing key passes
 * through Identity::New, which checks the curve, fixes the point format and stores the encoded
 * public key. The ID and fingerprint are computed from those stored bytes on each call. OpenSSL
 * failures become errors through SslError, which relies on the queue being cleared before the work
 * starts.
 */
#include "identity/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cctype>

#include "identity/keys.hpp"

namespace kestrun::identity {

const Error ErrNotP256 = base::NewError("not a P-256 key");

namespace detail {

// Takes over the caller's reference, so the caller must not free `k` itself.
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

bool IsP256(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    // A failed query means "no" here, so its queue entries are dropped lest a later SslError
    // report them.
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

Result<std::shared_ptr<EVP_PKEY>> GenerateKey() {
  ERR_clear_error();
  EVP_PKEY* k = EVP_EC_gen(SN_X9_62_prime256v1);
  if (k == nullptr) return SslError("generating P-256 key");
  return ShareKey(k);
}

}  // namespace detail

Result<std::shared_ptr<Identity>> Identity::New(std::shared_ptr<EVP_PKEY> key) {
  if (!detail::IsP256(key.get())) return ErrNotP256;
  ERR_clear_error();
  // Peers compare SPKI bytes, so the point is always encoded uncompressed,
  // whatever form the key was read in.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return SslError("encoding public key");
  }
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return SslError("encoding public key");
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Identity> id(new Identity());
  id->spki_.assign(der, der + n);
  OPENSSL_free(der);
  id->key_ = std::move(key);
  return id;
}

std::string Identity::ID() const { return IDOf(spki_); }

Result<IdentityPtr> Generate() {
  auto key = detail::GenerateKey();
  if (!key) return key.error();
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}

std::string IDOf(const Bytes& spki) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), digest, &len, EVP_sha256(), nullptr);
  // 16 bytes are 128 bits; at 5 bits a character that takes 26 characters, the last only partly
  // used.
  std::string id = base::Base32NoPad(Bytes(digest, digest + 16));
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string Fingerprint(const Bytes& spki) { return IDOf(spki).substr(0, 8); }

Error SslError(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_peek_error(); e != 0) {
    // Null when OpenSSL has no text for the reason; the generic formatted error string is used
    // instead.
    const char* reason = ERR_reason_error_string(e);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text += buf;
    }
  }
  ERR_clear_error();
  return base::NewError(std::move(text));
}

}  // namespace kestrun::identity
