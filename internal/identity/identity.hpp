// The computer's (or a desktop client's) long-term P-256 key pair and what is
// derived from its public key: the ID, the fingerprint, the self-signed TLS
// certificate and the relay authorization value.
//
// Each part has a file of its own: key_file.cpp (LoadOrCreate and the file
// identity.pem), certificate.cpp (Identity::Certificate), relay_auth.cpp
// (Identity::RelayAuth, VerifyRelayAuth) and identity.cpp (the key pair, the
// ID and fingerprint, SslError); keys.hpp holds what they share.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kestrun::identity {

using base::Bytes;
using base::Error;
using base::Result;

// A TLS certificate: one self-signed certificate and its private key.
struct TLSCertificate {
  std::shared_ptr<X509> cert;     // the one certificate of the chain
  Bytes der;                      // its DER encoding
  std::shared_ptr<EVP_PKEY> key;  // the identity's private key
};

class Identity {
 public:
  // Wraps an existing P-256 private key (the reference is shared, not
  // copied; its point format is set to uncompressed so that the SPKI is the
  // one every peer computes). Fails with ErrNotP256 for any other key, or
  // when the public key cannot be encoded.
  static Result<std::shared_ptr<Identity>> New(std::shared_ptr<EVP_PKEY> key);

  // IDOf(PublicKey()).
  std::string ID() const;
  // DER SubjectPublicKeyInfo of the public key.
  const Bytes& PublicKey() const { return spki_; }
  // Built on the first call; the same certificate (or error) every time after.
  Result<TLSCertificate> Certificate() const;
  // "KestrunAgent " + b64(spki) + "." + ms + "." + b64(r||s).
  Result<std::string> RelayAuth(std::string_view path, std::chrono::system_clock::time_point now) const;

  EVP_PKEY* key() const { return key_.get(); }

 private:
  Identity() = default;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes spki_;
  mutable std::once_flag cert_once_;
  mutable TLSCertificate cert_;
  mutable Error cert_err_;
};

using IdentityPtr = std::shared_ptr<const Identity>;

// Errors of LoadOrCreate, wrapped with the path ("PATH: not a PEM file"):
// the file holds no PEM block that OpenSSL's PEM reader takes, or its key is
// not an ECDSA P-256 key. A body that is not PKCS #8 gives
// "PATH: parsing PKCS #8 private key: <reason>" wrapping the parser's error.
extern const Error ErrNotPEM;   // "not a PEM file"
extern const Error ErrNotP256;  // "not a P-256 key"

// Loads the key in `path` (the first PEM block, whatever its label, holding
// a PKCS #8 P-256 key), or creates and saves a new one when the file does not
// exist: missing parent directories are made with mode 0700, the file is
// written with mode 0600 and only appears complete (exclusive create:
// another process's key wins a race). The file is read as base::ReadFile
// reads (without blocking, a regular file only) and at most 64 KiB of it:
// anything else is the error "read PATH: not a regular file (a FIFO)" or
// "read PATH: file too large (limit 64 KiB)". Other read, directory and
// write errors are returned as they are ("open PATH: ...", with the errno
// code).
Result<IdentityPtr> LoadOrCreate(const std::string& path);
// A new key pair held in memory only.
Result<IdentityPtr> Generate();

// Lower-case base32 of the first 16 bytes of SHA-256(spki): 26 characters.
std::string IDOf(const Bytes& spki);
// The first 8 characters of IDOf(spki).
std::string Fingerprint(const Bytes& spki);

// Checks a value made by Identity::RelayAuth for the request path `path`:
// scheme, three fields, a P-256 SPKI, a decimal millisecond time and a valid
// signature over them. On success stores the signed time and the SPKI (either
// pointer may be null). Checking the time against a clock is the caller's.
Error VerifyRelayAuth(std::string_view header_value, std::string_view path,
                      std::chrono::system_clock::time_point* signed_time, Bytes* spki);

// "what: <reason>" from the oldest entry of this thread's OpenSSL error
// queue (the root cause), or just `what` when the queue is empty; the queue
// is cleared.
Error SslError(std::string_view what);

// Key exchange groups for the TLS we start (the sessions, and the relay
// links, where the client's order decides), fastest first: X25519 and P-256 take
// a few tens of microseconds, where P-384 takes half a millisecond per
// step, four steps per handshake. Named here rather than taken from the
// system's OpenSSL configuration, which may put P-384 first and so slow
// down every session set-up; a peer that offers only a slower group still
// gets it. For SSL_CTX_set1_groups_list.
inline constexpr const char* KeyGroups = "X25519:P-256:P-384:P-521";

}  // namespace kestrun::identity
