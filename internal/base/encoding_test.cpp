/*
 * Checks the encoders against fixed vectors and random round trips, and the decoders against text
 * they must refuse. The query tests pin the exact escaped form, the order of parsed pairs and the
 * error messages. Most tests are tables walked by a loop, with the failing input streamed into
 * many of the assertions so that the row can be found.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestrun::base {
namespace {

TEST(Encoding, KnownVectors) {
  // The rows "f" to "foobar" cover each possible remainder of a 3-byte base64 group. The last
  // row's bits split into 62, 63, 62, 63, the two indexes at which the base64 alphabets differ.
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
  // The fixed seed makes the same bytes on every run, so a failure can be repeated.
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
    // The size is 8n / 5 rounded up: 3 bytes are 24 bits and need (24 + 4) / 5 = 5 characters.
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
  // Runs parallel to url_cases, so a case added there needs its result at the same position here.
  const bool url_ok[] = {false, false, false, false, false, false, false, false, false, true, true};
  for (std::size_t i = 0; i < std::size(url_cases); ++i) {
    EXPECT_EQ(DecodeB64(url_cases[i]).ok(), url_ok[i]) << url_cases[i];
  }
  // The rows fail for different reasons: a length that is not a multiple of 4 ("Zg="), non-zero
  // leftover bits ("Zh=="), a misplaced or surplus "=" ("Z==="), or letters of the other alphabet
  // ("Zm9v-_==").
  for (const char* text : {"Zg", "Zm8", "Zg=", "Zg===", "Zh==", "Zm9=", "Zg=a", "====", "Z===", "Zm9v-_==",
                           "Zm9v\nYg==", " Zm9v", "Zm9vYg==Zm9v"}) {
    auto r = DecodeBase64Std(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      // With start position 0, rfind returns 0 only when the message begins with this prefix; the
      // byte number after it is left unchecked.
      EXPECT_EQ(r.error().Message().rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
}

TEST(Encoding, QueryEscape) {
  EXPECT_EQ(QueryEscape("a b&c=d/\u00e9~-_.+%"), "a+b%26c%3Dd%2F%C3%A9~-_.%2B%25");
  EXPECT_EQ(QueryEscape(""), "");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(QueryEscape(std::string("\x00\xff", 2)), "%00%FF");
}

TEST(Encoding, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string q;
    Pairs want;
    // Empty when the query must parse; otherwise the whole expected message.
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, ""},
      {"&&a&=v&", {{"a", ""}, {"", "v"}}, ""},
      {"x=a+b%20c%2b&k%C3%A9=%e2%98%BA", {{"x", "a b c+"}, {"k\u00e9", "\u263a"}}, ""},
      {"n=x=y", {{"n", "x=y"}}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a=1&b;", {}, "invalid semicolon separator in query"},
      {"a=%zz&b=1", {}, "invalid URL escape \"%zz\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      {"a=%", {}, "invalid URL escape \"%\""},
      {"k%2=v", {}, "invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    auto r = ParseQuery(c.q);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.q << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.q;
    } else {
      ASSERT_FALSE(r.ok()) << c.q;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Escaping and parsing agree on every byte.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Puts all 256 byte values through both the key and the value side. It works because QueryEscape
  // leaves no bare "&", "=" or ";" that ParseQuery could take for a separator.
  auto r = ParseQuery("v=" + QueryEscape(all) + "&" + QueryEscape(all) + "=k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Pairs{{"v", all}, {all, "k"}}));
}

}  // namespace
}  // namespace kestrun::base
