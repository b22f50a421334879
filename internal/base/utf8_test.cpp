#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::base::utf8 {
namespace {

TEST(UTF8, Truncate) {
  const std::string x122(122, 'x');
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\u00e9", 2, "a"},
      {"a\u00e9", 3, "a\u00e9"},
      {"ab\u20ac", 3, "ab"},
      {"ab\u20ac", 4, "ab"},
      {"ab\u20ac", 5, "ab\u20ac"},
      {"a\U0001F600", 4, "a"},
      {"a\U0001F600b", 5, "a\U0001F600"},
      {"a\xff\xfe", 2, "a\xff"},       // invalid bytes are one byte each
      {"\x80\x80\x80", 2, "\x80\x80"},
      {"ab\xe2\x82", 3, "ab\xe2"},     // a cut sequence is not a character
      // A close reason: 123 bytes at most.
      {x122 + "\u00e9", 123, x122},
      {x122 + "y\u00e9", 123, x122 + "y"},
      {x122.substr(1) + "\u20ac", 123, x122.substr(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(Truncate(c.in, c.max)), c.want) << c.in << " / " << c.max;
  }
}

// Every cut of a mixed text is the longest whole-character prefix.
TEST(UTF8, TruncateNeverSplitsACharacter) {
  const std::string text = "a\u00e9\u20ac\U0001F600z\u00e9\U0001F600\u20ac";
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    std::string_view got = Truncate(text, max);
    ASSERT_LE(got.size(), max);
    ASSERT_EQ(text.compare(0, got.size(), got), 0);
    for (std::string_view rest = got; !rest.empty();) {
      Rune r = Decode(rest);
      ASSERT_FALSE(r.invalid()) << "cut at " << max;
      rest.remove_prefix(r.width);
    }
    if (got.size() < text.size()) {
      EXPECT_GT(got.size() + Decode(std::string_view(text).substr(got.size())).width, max) << "cut at " << max;
    }
  }
}

}  // namespace
}  // namespace kestrun::base::utf8
