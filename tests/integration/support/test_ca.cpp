/*
 * Builds a small certificate chain with OpenSSL and writes it as PEM files. MakeTestCerts creates
 * two keys, self-signs the authority, then has the authority sign the server certificate, so the
 * order is fixed. The authority's private key stays in memory and is freed on return, so nothing
 * more can be signed with it afterwards.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace kestrun::integration {

namespace {

// One deleter serves every handle type through overloads. unique_ptr skips it for null, so fclose
// is not called when fopen failed.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the oldest queued OpenSSL error, then clears the rest so that a later failure doesn't
// pick up a stale one. With an empty queue the text ends in "unknown error".
std::string SSLError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + buf;
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid" are computed from: the subject's
  // public key and the issuer's key identifier. X509_add_ext stores a copy, so ext is still freed
  // here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` with common name `cn`, signed by `issuer_key`
// (self-signed when issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& names) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both offsets are in seconds from now, so the whole validity window is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signing, the signer is the certificate itself, so its subject name must already be
  // set before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    // The subject key identifier added here is what the server certificate's "keyid" later refers
    // to; without it that extension could not be built.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if one is given, otherwise the key, which is unencrypted because no
// cipher is passed. An existing file is overwritten.
bool WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<std::FILE, Free> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  if (cert) return PEM_write_X509(f.get(), cert) == 1;
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

std::string MakeTestCerts(const std::string& dir, const std::string& names, TestCerts& out) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key srv_key(EVP_EC_gen("P-256"));
  if (!ca_key || !srv_key) return SSLError("key generation");
  Cert ca = MakeCert(ca_key.get(), "Kestrun test authority", 1, nullptr, nullptr, true, "");
  if (!ca) return SSLError("authority certificate");
  Cert srv = MakeCert(srv_key.get(), "Kestrun test relay", 2, ca.get(), ca_key.get(), false, names);
  if (!srv) return SSLError("server certificate");

  // The paths are set before writing, so out is filled in even when a write fails, but left
  // untouched when an earlier step does.
  out.ca_file = dir + "/ca.pem";
  out.cert_file = dir + "/relay-cert.pem";
  out.key_file = dir + "/relay-key.pem";
  if (!WritePEM(out.ca_file, ca.get(), nullptr) || !WritePEM(out.cert_file, srv.get(), nullptr) ||
      !WritePEM(out.key_file, nullptr, srv_key.get())) {
    return "cannot write the certificate files in " + dir;
  }
  return "";
}

}  // namespace kestrun::integration
