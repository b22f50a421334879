/*
 * Checks the duration, quoting, number, trimming and control-character forms against tables of
 * inputs and exact expected texts. Each test walks its own table and shares no state with the
 * others, so a new case is just a new row. Failure messages print the expected text, the raw value
 * or the quoted input, so that the failing row can be found.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrun::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Format, DurationText) {
  // The last two rows are the limits of a 64-bit count. The minimum has a magnitude one larger
  // than the maximum (…808 against …807), which a signed negation could not hold.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {20ns, "20ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {150ms, "150ms"},
      {2200us, "2.2ms"},
      {2500ms, "2.5s"},
      {45s, "45s"},
      {4min, "4m0s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h, "1h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

TEST(Format, Quote) {
  // The row with \x00 passes its length, because a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\u00e9 \u263a \U0001F600 \ufffd", "\"caf\u00e9 \u263a \U0001F600 \ufffd\""},
      // Invalid UTF-8, byte by byte: a stray byte, a cut sequence, an
      // encoded surrogate and an overlong form.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Valid but not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\uffff", R"("\uffff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010fffd", R"("\U0010fffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Format, HexAndFixed) {
  EXPECT_EQ(HexPrefixed(0), "0x0");
  EXPECT_EQ(HexPrefixed(2), "0x2");
  EXPECT_EQ(HexPrefixed(0xabcdef), "0xabcdef");
  EXPECT_EQ(HexPrefixed(UINT64_MAX), "0xffffffffffffffff");

  // 0.25, 0.75 and 1.25 are exact in binary, so they are true ties and go to the even digit. 0.35
  // is stored slightly below its decimal value and gives 0.3, while 1.35 and 0.05 are stored
  // slightly above and round up.
  const std::pair<double, std::string> cases[] = {
      {0, "0.0"},       {0.25, "0.2"},   {0.75, "0.8"},  {1.25, "1.2"},
      {0.35, "0.3"},    {1.35, "1.4"},   {0.05, "0.1"},  {-0.25, "-0.2"},
      {99.95, "100.0"}, {1e6, "1000000.0"}, {12.34, "12.3"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Fixed1(v), want) << v;
}

TEST(Format, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Mac Studio \n", "Mac Studio"},
      {"\u00a0x\u3000", "x"},
      {"\u2028 a  b \u205f\u0085", "a  b"},
      {"\u2000\u200ax\u202f", "x"},
      {"\u200bx", "\u200bx"},  // ZERO WIDTH SPACE is not white space
      {"\xc2 x \xc2", "\xc2 x \xc2"},
      {"x\xe2\x80", "x\xe2\x80"},
  };
  // Quote makes invisible blanks and broken bytes readable in the failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(Format, WithoutControls) {
  // Only the control bytes themselves go: of the sequence ESC [2J the visible "[2J" remains.
  const std::pair<std::string, std::string> cases[] = {
      {"Mac Studio", "Mac Studio"},
      {"evil\nline 2\r\x1b[2J", "evilline 2[2J"},
      {std::string("a\0b\x7f\x1f", 5), "ab"},
      {"B\u00fcro \u2014 caf\u00e9", "B\u00fcro \u2014 caf\u00e9"},  // UTF-8 stays whole
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutControls(in), want) << Quote(in);
}

}  // namespace
}  // namespace kestrun::base
