/*
 * Checks writing and reading of RFC 3339 times, the three HTTP date layouts and the local forms.
 * Most tests walk tables of accepted and refused texts. GuardedText places input against an
 * unreadable page to catch reads past its end, and the LocalZone fixture switches the process time
 * zone and puts it back afterwards. Since the zone is state of the whole process, these tests must
 * not run beside other threads that use local time.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestrun::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC instant from a day and a time of day, cast to the clock's own tick.
system_clock::time_point At(sys_days day, nanoseconds tod) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + tod));
}

TEST(Format, RFC3339) {
  const sys_days day = year(2025) / 3 / 7;
  // Each row is written, then read back, and must return the same instant and offset. The rows
  // with an offset cross midnight in both directions, and the one at -1ns lies before the epoch.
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
  // Lower-case letters, a fraction with trailing zeros and a written zero offset are accepted on
  // input, though FormatRFC3339 does not produce them.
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
      // Callers can rely on the refused text being in the message in its quoted form.
      EXPECT_NE(r.error().Message().find(Quote(text)), std::string::npos);
    }
  }
}

TEST(Format, HTTPDate) {
  // The same instant, 6 November 1994 08:49:37 UTC, is expected from all three layouts.
  const system_clock::time_point want = system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The row for 16 November still says "Sun" although that day was ten days after a Sunday: the
  // day name is not checked against the date. The two-digit year 70 must mean 1970.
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
  // These fail at different stages: most match no layout, while 31 February and hour 25 are well
  // formed and fail only in the later range checks.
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

// Text that ends right before a page no read may touch, so that a parser
// reading one byte past its input fails in every build.
class GuardedText {
 public:
  // Maps two pages and copies the text to the end of the first. The text must fit in one page, or
  // the copy would start before the mapping.
  explicit GuardedText(std::string_view text) : page_(std::size_t(::sysconf(_SC_PAGESIZE))) {
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    // Any access to the second page now ends the process with a fault, so an overread cannot go
    // unnoticed.
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
    char* at = base_ + page_ - text.size();
    std::memcpy(at, text.data(), text.size());
    view_ = std::string_view(at, text.size());
  }
  // Views handed out earlier are no longer valid after this.
  ~GuardedText() { ::munmap(base_, 2 * page_); }
  std::string_view view() const { return view_; }

 private:
  std::size_t page_;
  char* base_ = nullptr;
  std::string_view view_;
};

// A name that differs from a month or day only in letter case, at the very
// end of the input: the comparison stops at the input's end.
TEST(Format, HTTPDateNamesReadNoFurtherThanTheText) {
  // Each text stops right after a name in unusual letter case. "Sun NOv" passes both names in the
  // asctime layout, then fails because no day follows.
  for (const char* text : {"Sun NOv", "sUN", "Sun, 06 NOV"}) {
    GuardedText g(text);
    EXPECT_FALSE(ParseHTTPDate(g.view()).ok()) << text;
  }
  // A complete date must still parse when its last byte touches the guarded page.
  GuardedText whole("SUN, 06 nOV 1994 08:49:37 GMT");
  EXPECT_TRUE(ParseHTTPDate(whole.view()).ok());
}

// Runs the body with the process time zone set to `tz`.
class LocalZone : public testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to notice a changed TZ by itself, so the zone has to be reloaded
    // here.
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (old) saved_ = old;
    // Tells an unset TZ from an empty one, so that TearDown can restore either state.
    had_ = old != nullptr;
  }
  // Runs even when a test body fails, so a changed zone does not leak into later tests.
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
  // In POSIX zone strings the sign counts west of UTC, so "-5:30" means 5 hours 30 minutes east.
  // 23:50:59.999 UTC therefore becomes 05:20:59.999 on the next day.
  Use("<+0530>-5:30");
  EXPECT_EQ(InLocal(t).offset_seconds, 5 * 3600 + 1800);
  EXPECT_EQ(FormatRFC3339(InLocal(t)), "2025-03-08T05:20:59.999+05:30");
  EXPECT_EQ(FormatLocalMinute(t), "2025-03-08 05:20");
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339(InLocal(t)), "2025-03-07T23:50:59.999Z");
  EXPECT_EQ(FormatLocalMinute(t), "2025-03-07 23:50");
  // Here the 3 lies west, giving -10800 seconds.
  Use("<-03>3");
  TimePoint now = NowLocal();
  EXPECT_EQ(now.offset_seconds, -3 * 3600);
  // The clock is read a second time, so a few seconds of difference are allowed for a slow run.
  EXPECT_LT(std::abs(duration_cast<seconds>(now.t - system_clock::now()).count()), 5);
}

}  // namespace
}  // namespace kestrun::base
