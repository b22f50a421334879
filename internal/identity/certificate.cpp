/*
 * Builds the self-signed TLS certificate of an identity on first use and keeps it for later
 * callers. A random serial, the ID as both subject and issuer, the validity period, the public key
 * and two extensions go in before the signature, which covers them all. The result, or the error
 * that stopped the work, is stored in mutable members guarded by a once flag.
 */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "identity/identity.hpp"
#include "identity/keys.hpp"

namespace kestrun::identity {

namespace {

// Validity: one day back (clock skew between peers) and 20 years of 365
// days ahead; the certificate is rebuilt at every start anyway.
constexpr long kNotBeforeBack = 24L * 3600;
constexpr long kNotAfterAhead = 7300L * 24 * 3600;

using detail::Free;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BitStrPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;

}  // namespace

Result<TLSCertificate> Identity::Certificate() const {
  // Concurrent first callers wait here until one has finished. An early return still completes the
  // call, so a stored error is final for this object and nothing is retried. Reading the members
  // afterwards needs no lock, because call_once orders the write before the reads.
  std::call_once(cert_once_, [this] {
    ERR_clear_error();
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      cert_err_ = SslError("generating serial number");
      return;
    }
    // Clearing the top bit, for example 0xff to 0x7f, keeps the DER integer positive without an
    // extra leading zero byte.
    rnd[0] &= 0x7f;  // uniform in [0, 2^127)
    BnPtr serialBn(BN_bin2bn(rnd, sizeof rnd, nullptr));
    IntPtr serial(serialBn ? BN_to_ASN1_INTEGER(serialBn.get(), nullptr) : nullptr);
    X509Ptr x(X509_new());
    std::string id = ID();
    if (!serial || !x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(x.get(), serial.get()) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    // The name belongs to the certificate and must not be freed here.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(id.data()), int(id.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    std::time_t now = std::time(nullptr);
    if (ASN1_TIME_set(X509_getm_notBefore(x.get()), now - kNotBeforeBack) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), now + kNotAfterAhead) == nullptr ||
        X509_set_pubkey(x.get(), key_.get()) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    BitStrPtr usage(ASN1_BIT_STRING_new());
    // Bit 0 is the most significant bit of the first byte, so the value byte is 0x80. The 1 passed
    // to the call below marks the extension critical.
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
        X509_add1_ext_i2d(x.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    bool ekuOk = eku != nullptr && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
                 sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth)) > 0 &&
                 X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    // Runs on success and failure alike, and accepts null. The two built-in objects are static, so
    // freeing them does nothing and only the stack goes.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!ekuOk) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    if (X509_sign(x.get(), key_.get(), EVP_sha256()) <= 0) {
      cert_err_ = SslError("signing certificate");
      return;
    }
    // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free follows the
    // copy.
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) {
      cert_err_ = SslError("encoding certificate");
      return;
    }
    cert_.der.assign(der, der + n);
    OPENSSL_free(der);
    cert_.cert = std::shared_ptr<X509>(x.release(), [](X509* p) { X509_free(p); });
    cert_.key = key_;
  });
  if (cert_err_) return cert_err_;
  return cert_;
}

}  // namespace kestrun::identity
