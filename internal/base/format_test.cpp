#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace kestrun::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Format, DurationText) {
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

  const std::pair<double, std::string> cases[] = {
      {0, "0.0"},       {0.25, "0.2"},   {0.75, "0.8"},  {1.25, "1.2"},
      {0.35, "0.3"},    {1.35, "1.4"},   {0.05, "0.1"},  {-0.25, "-0.2"},
      {99.95, "100.0"}, {1e6, "1000000.0"}, {12.34, "12.3"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Fixed1(v), want) << v;
}

system_clock::time_point At(sys_days day, nanoseconds tod) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + tod));
}

TEST(Format, RFC3339) {
  const sys_days day = year(2025) / 3 / 7;
  const struct {
    TimePoint t;
    std::string text;
  } cases[] = {
      {{At(day, 9h + 5min + 3s), 0}, "2025-03-07T09:05:03Z"},
      {{At(day, 9h + 5min + 3s + 500ms), 0}, "2025-03-07T09:05:03.5Z"},
      {{At(day, 9h + 5min + 3s + 123456789ns), 0}, "2025-03-07T09:05:03.123456789Z"},
      {{At(day, 9h + 100ns), 0}, "2025-03-07T09:00:00.0000001Z"},
      {{At(day, 23h + 30min), 3600}, "2025-03-08T00:30:00+01:00"},
      {{At(day, 2h), -(5 * 3600 + 30 * 60)}, "2025-03-06T20:30:00-05:30"},
      {{system_clock::time_point(-1ns), 0}, "1969-12-31T23:59:59.999999999Z"},
      {{At(sys_days(year(2024) / 2 / 29), 0s), 0}, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(back->t, c.t.t) << c.text;
    EXPECT_EQ(back->offset_seconds, c.t.offset_seconds) << c.text;
  }
}

TEST(Format, ParseRFC3339Forms) {
  const sys_days day = year(2025) / 3 / 7;
  const std::pair<std::string, system_clock::time_point> good[] = {
      {"2025-03-07t09:05:03z", At(day, 9h + 5min + 3s)},
      {"2025-03-07T09:05:03.120Z", At(day, 9h + 5min + 3s + 120ms)},
      {"2025-03-07T09:05:03.1+00:00", At(day, 9h + 5min + 3s + 100ms)},
      {"2025-03-07T10:05:03+01:00", At(day, 9h + 5min + 3s)},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseRFC3339(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(r->t, want) << text;
  }
  const char* bad[] = {
      "",
      "2025-03-07",
      "2025-03-07T09:05:03",         // no zone
      "2025-03-07 09:05:03Z",        // blank for T
      "2025-03-07T09:05:03.Z",       // empty fraction
      "2025-03-07T09:05:03.1234567891Z",
      "2025-02-29T00:00:00Z",        // not a leap year
      "2025-13-01T00:00:00Z",
      "2025-03-07T24:00:00Z",
      "2025-03-07T23:59:60Z",
      "2025-03-07T09:05:03+0100",
      "2025-03-07T09:05:03+24:00",
      "2025-03-07T09:05:03Zjunk",
      "25-03-07T09:05:03Z",
      "0001-01-01T00:00:00Z",        // outside what the clock holds
  };
  for (const char* text : bad) {
    auto r = ParseRFC3339(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_NE(r.error().Message().find(Quote(text)), std::string::npos);
    }
  }
}

TEST(Format, HTTPDate) {
  const system_clock::time_point want = system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  const std::pair<std::string, system_clock::time_point> good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 16 08:49:37 1994", want + days(10)},
      {"SUN, 06 nov 1994 08:49:37 GMT", want},  // names in any letter case
      {"Thursday, 01-Jan-70 00:00:00 GMT", system_clock::from_time_t(0)},
      {"Mon, 01 Jan 2068 00:00:00 GMT", At(sys_days(year(2068) / 1 / 1), 0s)},
  };
  for (const auto& [text, t] : good) {
    auto r = ParseHTTPDate(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, t) << text;
  }
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 PST",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 25:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT extra",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "1994-11-06T08:49:37Z",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseHTTPDate(text).ok()) << text;
}

// Runs the body with the process time zone set to `tz`.
class LocalZone : public testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    had_ = old != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalZone, LocalForms) {
  const system_clock::time_point t = At(year(2025) / 3 / 7, 23h + 50min + 59s + 999ms);
  Use("<+0530>-5:30");
  EXPECT_EQ(InLocal(t).offset_seconds, 5 * 3600 + 1800);
  EXPECT_EQ(FormatRFC3339(InLocal(t)), "2025-03-08T05:20:59.999+05:30");
  EXPECT_EQ(FormatLocalMinute(t), "2025-03-08 05:20");
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339(InLocal(t)), "2025-03-07T23:50:59.999Z");
  EXPECT_EQ(FormatLocalMinute(t), "2025-03-07 23:50");
  Use("<-03>3");
  TimePoint now = NowLocal();
  EXPECT_EQ(now.offset_seconds, -3 * 3600);
  EXPECT_LT(std::abs(duration_cast<seconds>(now.t - system_clock::now()).count()), 5);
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
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(Format, WithoutControls) {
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
