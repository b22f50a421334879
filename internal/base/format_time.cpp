// The time forms: RFC 3339, the HTTP Date header forms and local dates.
#include "base/format.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

namespace kestrun::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

// A time split into calendar fields, already shifted to the offset it is shown in. Month and day
// count from 1, and nanos is 0 to 999999999.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
  unsigned weekday;  // 0 = Sunday
};

// The offset is added before the split, so the date moves along with the clock: 23:30 UTC shown at
// 3600 becomes 00:30 on the next day.
Civil ToCivil(system_clock::time_point t, int offset_seconds) {
  nanoseconds ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) +
                   seconds(offset_seconds);
  // Rounds down rather than toward zero, so the time of day is never negative. One nanosecond
  // before the epoch falls on day -1 with 23:59:59.999999999 left over.
  auto day = std::chrono::floor<days>(ns);
  nanoseconds tod = ns - day;
  std::chrono::year_month_day ymd{sys_days(day)};
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  std::int64_t secs = tod.count() / 1'000'000'000;
  c.nanos = tod.count() % 1'000'000'000;
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.weekday = std::chrono::weekday(sys_days(day)).c_encoding();
  return c;
}

// Seconds since the epoch of a civil UTC time; nullopt for a date that does
// not exist.
std::optional<std::int64_t> FromCivil(int year, unsigned month, unsigned day, unsigned hour,
                                      unsigned minute, unsigned second) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Refuses dates such as 31 February, or 29 February outside a leap year, instead of rolling them
  // into the next month.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t d = sys_days(ymd).time_since_epoch().count();
  // Hour, minute and second are not checked here; both parsers bound them before calling.
  return d * 86400 + hour * 3600 + minute * 60 + second;
}

// A time point for seconds + nanos since the epoch, when representable.
std::optional<system_clock::time_point> MakeTime(std::int64_t secs, std::int64_t nanos) {
  std::int64_t ns;
  // Signed 64-bit nanoseconds reach only about 292 years either side of 1970. 0001-01-01 is some
  // -62 billion seconds, so the multiplication overflows and the caller gets nullopt.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  // The cast is needed because the tick of system_clock differs between standard libraries and may
  // be coarser than a nanosecond.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

// Looks up the offset in force at t itself, not the present one, so daylight saving follows the
// date being shown.
int LocalOffset(system_clock::time_point t) {
  // Rounds down so that a fraction of a second before the epoch still belongs to the earlier
  // second.
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // If the conversion fails the time is shown as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Keeps only the two lowest digits, so callers pass values below 100.
void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The sign stands outside the four digits: -5 becomes "-0005".
void Append4(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  out += buf;
}

// Starts with Sunday to match Civil::weekday, which FormatHTTPDate uses as the index.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII letters compared without regard to case. (Beast's iequals reads
// one byte past both texts after a difference in case.)
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Only A to Z are folded, whatever the locale; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Includes the bounds check, so callers may probe an index past the end and simply get false.
bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A small reader for the fixed date layouts of HTTP.
class DateReader {
 public:
  // Works through the text from the front: a successful read removes what it matched. A failed
  // Literal may already have removed part of its match, so each layout below starts with a fresh
  // reader instead of going back.
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }

  // A blank in a layout stands for one or more blanks.
  bool Literal(std::string_view lit) {
    while (!lit.empty()) {
      if (lit.front() == ' ') {
        // At the end of the input a blank passes without matching anything; the read that follows
        // it in each layout then fails.
        if (!s_.empty() && s_.front() != ' ') return false;
        while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
        while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
        continue;
      }
      if (s_.empty() || s_.front() != lit.front()) return false;
      s_.remove_prefix(1);
      lit.remove_prefix(1);
    }
    return true;
  }

  // One of `names`, letter case ignored; its index or -1.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      // The length test comes first, so that a shortened rest of the input is not compared with a
      // longer name.
      if (s_.size() >= names[i].size() && EqualFoldASCII(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // One or two digits (exactly two when `fixed`).
  bool Num2(bool fixed, unsigned& out) {
    if (!IsDigit(s_, 0)) return false;
    // A single digit is enough when not fixed: "8:49" yields 8 and leaves ":49".
    if (!IsDigit(s_, 1)) {
      if (fixed) return false;
      out = static_cast<unsigned>(s_[0] - '0');
      s_.remove_prefix(1);
      return true;
    }
    out = static_cast<unsigned>((s_[0] - '0') * 10 + (s_[1] - '0'));
    s_.remove_prefix(2);
    return true;
  }

  // Writes the year only after all four digits are read. A fifth digit is left for the next read,
  // which then fails on it.
  bool Year4(int& out) {
    if (s_.size() < 4) return false;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!IsDigit(s_, i)) return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(4);
    out = v;
    return true;
  }

  // A space-padded day of the month (" 2" or "12").
  bool UnderDay(unsigned& out) {
    if (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
    // A single digit has to be accepted here: in "Nov  6" the Literal before this call has already
    // taken both blanks, leaving just "6".
    return Num2(false, out);
  }

  // A time zone abbreviation; all are taken as UTC.
  bool Zone() {
    std::size_t n = 0;
    while (n < s_.size() && n < 5 && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    // Needs three to five capitals. With a sixth, that letter remains and the done() check refuses
    // the text.
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct HTTPFields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Accepts any digits in the right places; ParseHTTPDate checks the ranges afterwards, once for the
// three layouts.
bool Clock(DateReader& r, HTTPFields& f) {
  return r.Num2(false, f.hour) && r.Literal(":") && r.Num2(true, f.minute) && r.Literal(":") &&
         r.Num2(true, f.second);
}

bool ParseIMF(std::string_view s, HTTPFields& f) {
  DateReader r(s);
  int m;
  // The chain stops at the first mismatch, and its order is the layout itself. The day name must
  // be a real one but is not compared with the date. "GMT" must be in capitals, since Literal
  // compares exactly.
  if (r.Name(kShortDays) < 0 || !r.Literal(", ") || !r.Num2(true, f.day) || !r.Literal(" ") ||
      (m = r.Name(kShortMonths)) < 0 || !r.Literal(" ") || !r.Year4(f.year) || !r.Literal(" ") ||
      !Clock(r, f) || !r.Literal(" GMT")) {
    return false;
  }
  // Name returns an index from 0, while months count from 1.
  f.month = static_cast<unsigned>(m + 1);
  // Anything left over, such as a trailing word, makes the parse fail.
  return r.done();
}

bool ParseRFC850(std::string_view s, HTTPFields& f) {
  DateReader r(s);
  int m;
  unsigned yy;
  if (r.Name(kLongDays) < 0 || !r.Literal(", ") || !r.Num2(true, f.day) || !r.Literal("-") ||
      (m = r.Name(kShortMonths)) < 0 || !r.Literal("-") || !r.Num2(true, yy) || !r.Literal(" ") ||
      !Clock(r, f) || !r.Literal(" ") || !r.Zone()) {
    return false;
  }
  f.month = static_cast<unsigned>(m + 1);
  // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 94 is 1994, 69 is
  // 1969, 68 is 2068.
  f.year = static_cast<int>(yy >= 69 ? 1900 + yy : 2000 + yy);
  return r.done();
}

bool ParseASCTime(std::string_view s, HTTPFields& f) {
  DateReader r(s);
  int m;
  // This layout puts the year last and names no zone; the fields are read as UTC like those of the
  // other two.
  if (r.Name(kShortDays) < 0 || !r.Literal(" ") || (m = r.Name(kShortMonths)) < 0 ||
      !r.Literal(" ") || !r.UnderDay(f.day) || !r.Literal(" ") || !Clock(r, f) ||
      !r.Literal(" ") || !r.Year4(f.year)) {
    return false;
  }
  f.month = static_cast<unsigned>(m + 1);
  return r.done();
}

// "2006-01-02" + sep + "15:04".
void AppendDateMinute(std::string& out, const Civil& c, char sep) {
  Append4(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(sep);
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
}

}  // namespace

TimePoint NowLocal() { return InLocal(system_clock::now()); }

TimePoint InLocal(system_clock::time_point t) { return TimePoint{t, LocalOffset(t)}; }

std::string FormatRFC3339(const TimePoint& t) {
  Civil c = ToCivil(t.t, t.offset_seconds);
  std::string out;
  // The longest usual form has 35 characters: 19 for date and time, 10 for the fraction, 6 for the
  // offset.
  out.reserve(35);
  AppendDateMinute(out, c, 'T');
  out.push_back(':');
  Append2(out, c.second);
  if (c.nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 100 becomes
    // ".000000100" and is then cut to ".0000001". As nanos is not zero here, the trimming stops at
    // a digit before it reaches the point.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before splitting, so that hours and minutes are both positive: -19800
    // gives -330 minutes, written as "-05:30".
    int zone = t.offset_seconds / 60;
    if (zone < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    Append2(out, static_cast<unsigned>(zone / 60));
    out.push_back(':');
    Append2(out, static_cast<unsigned>(zone % 60));
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  // Each message carries the whole input through Quote, so control characters in it cannot break
  // the line.
  auto fail = [&](std::string_view why) {
    return NewError("parsing time " + Quote(s) + ": " + std::string(why));
  };
  // Reads exactly n digits at pos, with no sign or blank allowed. The end is checked first, and
  // out is written only on success.
  auto num = [&](std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!IsDigit(s, i)) return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    out = v;
    return true;
  };
  // Filled by the chain below, which checks for 19 characters before it indexes s directly, so the
  // separators at 4 to 16 are known to exist.
  unsigned year, month, day, hour, minute, second;
  // "2006-01-02T15:04:05"
  if (!num(0, 4, year) || s.size() < 19 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' ||
      !num(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' ||
      !num(14, 2, minute) || s[16] != ':' || !num(17, 2, second)) {
    return fail("not in RFC 3339 form");
  }
  // Checked ahead of FromCivil, which would refuse a bad month too but whose failure is reported
  // as a bad day.
  if (month < 1 || month > 12) return fail("month out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return fail("second out of range");
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (IsDigit(s, pos)) {
      // Counting before adding keeps nanos below one billion.
      if (++digits > 9) return fail("too many fractional digits");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail("missing fractional digits");
    // Scales the digits read to nanoseconds: ".120" is 120 after three digits and, multiplied by
    // ten six times, 120000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    // The length test must precede the look at the colon. "+0100" fails here because the colon is
    // required.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = static_cast<int>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
    // Sign, two digits, colon and two digits.
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail("extra text after the time");
  auto secs = FromCivil(static_cast<int>(year), month, day, hour, minute, second);
  if (!secs) return fail("day out of range");
  // The text gives local time, so the offset is subtracted to reach UTC: 10:05:03+01:00 is
  // 09:05:03 UTC. The offset itself is kept in the result for showing the time again.
  auto t = MakeTime(*secs - offset, nanos);
  if (!t) return fail("year out of range");
  return TimePoint{*t, offset};
}

Result<system_clock::time_point> ParseHTTPDate(std::string_view s) {
  HTTPFields f;
  bool ok = ParseIMF(s, f);
  // f is cleared before each further attempt, because a failed layout may have filled some of its
  // fields.
  if (!ok) ok = ParseRFC850(s, f = {});
  if (!ok) ok = ParseASCTime(s, f = {});
  if (!ok) {
    return NewError("parsing HTTP date " + Quote(s) + ": unknown form");
  }
  // Must come before FromCivil, which would silently carry hour 25 into the next day.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) {
    return NewError("parsing HTTP date " + Quote(s) + ": time out of range");
  }
  auto secs = FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (!secs) return NewError("parsing HTTP date " + Quote(s) + ": day out of range");
  auto t = MakeTime(*secs, 0);
  if (!t) return NewError("parsing HTTP date " + Quote(s) + ": year out of range");
  return *t;
}

std::string FormatHTTPDate(system_clock::time_point t) {
  // Offset 0, as the text ends in a fixed "GMT".
  Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(29);
  out.append(kShortDays[c.weekday]);
  out += ", ";
  Append2(out, c.day);
  out.push_back(' ');
  out.append(kShortMonths[c.month - 1]);
  out.push_back(' ');
  Append4(out, c.year);
  out.push_back(' ');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  out += " GMT";
  return out;
}

std::string FormatLocalMinute(system_clock::time_point t) {
  std::string out;
  // Seconds are dropped, not rounded: 23:50:59.999 is shown as 23:50.
  AppendDateMinute(out, ToCivil(t, LocalOffset(t)), ' ');
  return out;
}

}  // namespace kestrun::base
