// Text forms fixed by the system: duration text, %q quoting, %#x, %.1f,
// trimming (format.cpp); RFC 3339 times and the HTTP Date header forms
// (format_time.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrun::base {

// Duration text: 1h2m3.5s, 4m0s, 45s, 2.5s, 150ms, 1.5µs, 20ns, 0s,
// negative values with a leading "-".
std::string DurationText(std::chrono::nanoseconds d);

// %q: double-quoted with backslash escapes for quotes, backslashes and
// non-printable characters (\a \b \f \n \r \t \v, \xNN for other bytes below
// 0x20, 0x7f and invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// code points); printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// %#x of a value: "0x2".
std::string HexPrefixed(std::uint64_t v);

// %.1f with ties to even on the binary value.
std::string Fixed1(double v);

// Trims Unicode white space (space, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);

// `s` without ASCII control characters (below 32, and 127), so that text
// from outside cannot fake or break a line. Bytes of multi-byte UTF-8
// sequences are 0x80 and above, so they all stay.
std::string WithoutControls(std::string_view s);

// ---- time forms (format_time.cpp) ----

// A point in time together with the UTC offset it is shown in.
struct TimePoint {
  std::chrono::system_clock::time_point t{};  // the zero value: epoch
  int offset_seconds = 0;                      // east of UTC
  bool zero() const { return t == std::chrono::system_clock::time_point{}; }
};

// The current time in the computer's local time zone.
TimePoint NowLocal();
// `t` shown in the computer's local time zone.
TimePoint InLocal(std::chrono::system_clock::time_point t);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no
// fraction when zero), "Z" for a zero offset else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339(const TimePoint& t);
// Parses RFC 3339 text (fraction optional, any number of digits up to 9,
// "Z"/"z" or an offset).
Result<TimePoint> ParseRFC3339(std::string_view s);

// An HTTP Date header in IMF-fixdate, RFC 850 or asctime form, tried in
// that order. nullopt-like failure: returns an error.
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Local date and time as "2025-03-07 09:05".
std::string FormatLocalMinute(std::chrono::system_clock::time_point t);

}  // namespace kestrun::base
