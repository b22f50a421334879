/*
 * Checks one generated identity's certificate from end to end. Several threads ask for it at once
 * to show that they share a single build, then the DER is parsed afresh, so the remaining checks
 * look at the encoded bytes rather than the object in memory. Names, validity, extensions, key,
 * signature and serial are compared with the identity and with fixed expectations.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "identity/identity.hpp"

namespace kestrun::identity {
namespace {

// timegm reads the fields as UTC, so the local time zone has no effect. A time that cannot be
// converted gives -1.
int64_t ToUnix(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return int64_t(timegm(&tm));
}

TEST(Certificate, IsSelfSignedForTheIDAndBuiltOnce) {
  auto id = Generate();
  ASSERT_TRUE(id.ok());
  const int64_t before = std::time(nullptr);
  // Each slot starts as an error, so one that its thread never filled fails the ok() check below.
  std::vector<Result<TLSCertificate>> got(4, Result<TLSCertificate>(base::NewError("not run")));
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &id] { g = (*id)->Certificate(); });
  for (auto& th : threads) th.join();
  const int64_t after = std::time(nullptr);
  for (auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ(g->cert.get(), got[0]->cert.get()) << "built once for all first callers";
  }
  auto again = (*id)->Certificate();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cert.get(), got[0]->cert.get());
  EXPECT_EQ(again->der, got[0]->der);
  EXPECT_EQ(again->key.get(), (*id)->key());

  const unsigned char* p = again->der.data();
  X509* x = d2i_X509(nullptr, &p, long(again->der.size()));
  ASSERT_NE(x, nullptr);
  // d2i_X509 moves `p` past what it read; ending at the buffer's end proves there are no trailing
  // bytes.
  EXPECT_EQ(p, again->der.data() + again->der.size());

  X509_NAME* subject = X509_get_subject_name(x);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), (*id)->ID());
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0);

  int64_t notBefore = ToUnix(X509_get0_notBefore(x));
  int64_t notAfter = ToUnix(X509_get0_notAfter(x));
  // The build happened between `before` and `after`, so the start must lie between those two times
  // less one day.
  EXPECT_GE(notBefore, before - 86400);
  EXPECT_LE(notBefore, after - 86400);
  // One day back plus 7300 days ahead makes 7301 days, whatever moment the build read from the
  // clock.
  EXPECT_EQ(notAfter - notBefore, int64_t(7301) * 86400);

  EXPECT_EQ(X509_get_ext_count(x), 2);
  // Starts at -1 so that the 1 expected below must come from the lookup.
  int crit = -1;
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE));
  ASN1_BIT_STRING* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
  EXPECT_EQ(crit, 1);
  ASN1_BIT_STRING_free(ku);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  for (int nid : {NID_subject_alt_name, NID_basic_constraints, NID_subject_key_identifier, NID_authority_key_identifier}) {
    EXPECT_EQ(X509_get_ext_by_NID(x, nid, -1), -1) << OBJ_nid2sn(nid);
  }

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(pub, &spki);
  EXPECT_EQ(Bytes(spki, spki + n), (*id)->PublicKey());
  OPENSSL_free(spki);
  // Verifying with the certificate's own public key is what shows it to be self-signed; the equal
  // names alone would not.
  EXPECT_EQ(X509_verify(x, pub), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // Sixteen random bytes with the top bit cleared leave at most 127 bits.
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);
  X509_free(x);
}

}  // namespace
}  // namespace kestrun::identity
