#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "identity/identity.hpp"
#include "identity/test_util.hpp"
#include "testing/relay_auth.hpp"

namespace kestrun::identity {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using test::Pem;
using test::Split;
using test::TempDir;
using test::WriteAll;

// base64url without padding, decoded with OpenSSL's decoder.
Bytes DecodeUrl(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  Bytes out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return {};
  out.resize(std::size_t(n) - pad);
  return out;
}

struct Auth {
  std::string scheme, key, ts, sig;
};
Auth ParseAuth(const std::string& v) {
  Auth a;
  std::size_t sp = v.find(' ');
  a.scheme = v.substr(0, sp);
  auto f = Split(v.substr(sp + 1), '.');
  if (f.size() == 3) {
    a.key = f[0];
    a.ts = f[1];
    a.sig = f[2];
  }
  return a;
}

bool HaveOpensslTool() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Checks `raw` (r||s) over `message` with the openssl command line tool.
bool OpensslVerifies(const TempDir& dir, const Bytes& spki, const Bytes& raw, const std::string& message) {
  WriteAll(dir / "pub.pem", Pem("PUBLIC KEY", spki.data(), long(spki.size())));
  WriteAll(dir / "msg", message);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  WriteAll(dir / "sig.der", std::string(reinterpret_cast<char*>(der), std::size_t(n)));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  std::string cmd = "openssl dgst -sha256 -verify '" + (dir / "pub.pem").string() + "' -signature '" +
                    (dir / "sig.der").string() + "' '" + (dir / "msg").string() + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

using kestrun::testing::RelayAuthMessage;
using kestrun::testing::SignedRelayAuth;

TEST(RelayAuth, VerifiesWithTheOpensslTool) {
  if (!HaveOpensslTool()) GTEST_SKIP() << "openssl command line tool not found";
  auto id = Generate();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  const std::string path = "/v1/agent/" + (*id)->ID() + "/control";
  const auto now = system_clock::time_point(milliseconds(1765432101234)) + std::chrono::microseconds(999);

  std::string sigs[2];
  for (auto& sig : sigs) {
    auto v = (*id)->RelayAuth(path, now);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    Auth a = ParseAuth(*v);
    EXPECT_EQ(a.scheme, "KestrunAgent");
    EXPECT_EQ(a.key.size(), 122u);
    EXPECT_EQ(DecodeUrl(a.key), (*id)->PublicKey());
    EXPECT_EQ(a.ts, "1765432101234");
    EXPECT_EQ(a.sig.size(), 86u);
    Bytes raw = DecodeUrl(a.sig);
    ASSERT_EQ(raw.size(), 64u);
    TempDir t;
    EXPECT_TRUE(OpensslVerifies(t, (*id)->PublicKey(), raw, RelayAuthMessage(path, a.ts)));
    EXPECT_FALSE(OpensslVerifies(t, (*id)->PublicKey(), raw, RelayAuthMessage(path + "x", a.ts)));
    sig = a.sig;
  }
  EXPECT_NE(sigs[0], sigs[1]) << "each signature uses a fresh nonce";
}

TEST(RelayAuth, PadsShortScalarsToThirtyTwoBytes) {
  auto id = Generate();
  ASSERT_TRUE(id.ok());
  const std::string path = "/v1/agent/control";
  bool shortR = false, shortS = false;
  for (int i = 0; i < 2000 && !(shortR && shortS); ++i) {
    auto v = (*id)->RelayAuth(path, system_clock::now());
    ASSERT_TRUE(v.ok());
    Auth a = ParseAuth(*v);
    Bytes raw = DecodeUrl(a.sig);
    ASSERT_EQ(raw.size(), 64u);
    ASSERT_FALSE(VerifyRelayAuth(*v, path, nullptr, nullptr)) << "signature " << i;
    bool r = raw[0] == 0, s = raw[32] == 0;
    if ((r && !shortR) || (s && !shortS)) {
      shortR |= r;
      shortS |= s;
      if (HaveOpensslTool()) {
        TempDir t;
        EXPECT_TRUE(OpensslVerifies(t, (*id)->PublicKey(), raw, RelayAuthMessage(path, a.ts)));
      }
    }
  }
  EXPECT_TRUE(shortR || shortS) << "no r or s with a leading zero byte in 2000 signatures";
}

TEST(RelayAuth, VerifierRejectsAlteredValues) {
  auto id = Generate();
  auto other = Generate();
  ASSERT_TRUE(id.ok() && other.ok());
  const std::string path = "/v1/agent/control";
  const auto now = system_clock::time_point(milliseconds(1765432101234));
  std::string good = *(*id)->RelayAuth(path, now);
  Auth a = ParseAuth(good);
  Auth o = ParseAuth(*(*other)->RelayAuth(path, now));

  system_clock::time_point t;
  Bytes spki;
  ASSERT_FALSE(VerifyRelayAuth(good, path, &t, &spki));
  EXPECT_EQ(t, now);
  EXPECT_EQ(spki, (*id)->PublicKey());

  std::string flipped = a.sig;
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
    std::string path;
  } cases[] = {
      {"other path", good, path + "/x"},
      {"other time", "KestrunAgent " + a.key + ".1765432101235." + a.sig, path},
      {"altered signature", "KestrunAgent " + a.key + "." + a.ts + "." + flipped, path},
      {"other key", "KestrunAgent " + o.key + "." + a.ts + "." + a.sig, path},
      {"other scheme", "Bearer " + a.key + "." + a.ts + "." + a.sig, path},
      {"two fields", "KestrunAgent " + a.key + "." + a.sig, path},
      {"four fields", good + ".x", path},
      {"padded base64", good + "==", path},
      {"signed time with sign", "KestrunAgent " + a.key + ".+" + a.ts + "." + a.sig, path},
      // Well signed, but past what the clock can hold.
      {"signed time past the clock's range", SignedRelayAuth(**id, path, "9300000000000"), path},
      {"signed time of INT64_MAX", SignedRelayAuth(**id, path, std::to_string(INT64_MAX)), path},
  };
  for (const auto& c : cases) {
    system_clock::time_point got;
    EXPECT_TRUE(VerifyRelayAuth(c.value, c.path, &got, nullptr)) << c.name;
  }
  // The largest time the clock holds is still accepted.
  const auto last = std::chrono::duration_cast<milliseconds>(system_clock::duration::max()).count();
  ASSERT_FALSE(VerifyRelayAuth(SignedRelayAuth(**id, path, std::to_string(last)), path, &t, nullptr));
  EXPECT_EQ(t, system_clock::time_point(milliseconds(last)));
}

}  // namespace
}  // namespace kestrun::identity
