/*
 * Checks the encoders against fixed text, then feeds base64 output back through the matching
 * decoder. Random bytes cover the lengths 0 to 69, and malformed text shows what the decoders
 * refuse. Base32 is checked in the encoding direction only.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestrun::base {
namespace {

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two on which the base64
// alphabets differ.
TEST(Encoding, KnownVectors) {
  const struct {
    std::string in, b32, b64url, b64std;
  } cases[] = {
      {"", "", "", ""},
      {"f", "MY", "Zg", "Zg=="},
      {"fo", "MZXQ", "Zm8", "Zm8="},
      {"foo", "MZXW6", "Zm9v", "Zm9v"},
      {"foob", "MZXW6YQ", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "MZXW6YTB", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "MZXW6YTBOI", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "7P736", "-_-_", "+/+/"},
  };
  for (const auto& c : cases) {
    Bytes b = AsBytes(c.in);
    EXPECT_EQ(Base32NoPad(b), c.b32);
    EXPECT_EQ(B64(b), c.b64url);
    EXPECT_EQ(Base64Std(b), c.b64std);
    auto u = DecodeB64(c.b64url);
    ASSERT_TRUE(u.ok()) << c.b64url;
    EXPECT_EQ(*u, b);
    auto s = DecodeBase64Std(c.b64std);
    ASSERT_TRUE(s.ok()) << c.b64std;
    EXPECT_EQ(*s, b);
  }
}

TEST(Encoding, RoundTripEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    auto u = DecodeB64(B64(b));
    ASSERT_TRUE(u.ok()) << n;
    EXPECT_EQ(*u, b);
    auto s = DecodeBase64Std(Base64Std(b));
    ASSERT_TRUE(s.ok()) << n;
    EXPECT_EQ(*s, b);
    // The division rounds up to whole letters: one byte gives 12 / 5 = 2.
    EXPECT_EQ(Base32NoPad(b).size(), (n * 8 + 4) / 5);
  }
}

TEST(Encoding, StrictDecoders) {
  const char* url_cases[] = {
      "Zg==", "Zg=", "Zm9v+A", "Zm9v/A", "Zm 9v", "Zm9v\n", "Zm9vY",
      "Zh",    // non-zero bits after the last byte
      "Zm9",   // "fo" is "Zm8"
      "Zm8",
      "Zm9vYmE_",
  };
  // Paired with url_cases by index, so a case added there needs its verdict at the same position
  // here.
  const bool url_ok[] = {false, false, false, false, false, false, false, false, false, true, true};
  for (std::size_t i = 0; i < std::size(url_cases); ++i) {
    EXPECT_EQ(DecodeB64(url_cases[i]).ok(), url_ok[i]) << url_cases[i];
  }
  // The decoder strips at most two "=": "====" leaves "==", which fails as letters outside the
  // alphabet, while "Zg=a" has nothing stripped and fails at its "=".
  for (const char* text : {"Zg", "Zm8", "Zg=", "Zg===", "Zh==", "Zm9=", "Zg=a", "====", "Z===", "Zm9v-_==",
                           "Zm9v\nYg==", " Zm9v", "Zm9vYg==Zm9v"}) {
    auto r = DecodeBase64Std(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kestrun::base
