// The text forms: duration text, %q quoting, %#x, %.1f, trimming and
// control characters. The time forms are in format_time.cpp.
#include "base/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.hpp"

namespace kestrun::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the fraction digits of v (prec of them, trailing zeros dropped,
// with a leading '.') in front of `w` and returns v without them.
std::uint64_t PrependFrac(std::string& w, std::uint64_t v, int prec) {
  // Digits come off the low end of v, so they are collected backwards and reversed at the end;
  // printing starts at the first nonzero one. With v = 1500 and prec = 3 the digits are 0, 0, 5,
  // which gives ".5" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    digits.push_back('.');
    std::reverse(digits.begin(), digits.end());
    w.insert(0, digits);
  }
  return v;
}

void PrependInt(std::string& w, std::uint64_t v) { w.insert(0, std::to_string(v)); }

// Code point ranges that are not shown as they are in quoted text: controls,
// spaces other than U+0020, format characters, surrogates, private use,
// noncharacters and the large unassigned blocks.
struct Range {
  // Both ends are inclusive.
  char32_t lo, hi;
};
// Must stay in ascending order without overlaps, because IsPrint searches it by halves.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},
    {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},   {0x03A2, 0x03A2},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  // The mask ignores the lowest bit and the plane number, so one test covers the last two code
  // points of each plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  // Finds the first range that starts after r; the one before it is the only range that can hold
  // r. For U+0085 the search stops at 0x00AD, steps back to 0x007F..0x00A0, and 0x85 is not above
  // 0xA0, so it is not printable.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

void AppendHexByte(std::string& out, std::uint8_t b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// The text grows from right to left, smallest unit first. Once a larger unit is present the
// smaller ones stay even when zero, so one hour is "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Two's complement negation also covers the most negative value.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string w;
  // Under a second a single unit is used, and prec is the number of decimal digits between it and
  // a nanosecond: 2200000 ns takes prec 6 and becomes "2.2ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000) {
      w = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      w = "\u00b5s";
    } else {
      prec = 6;
      w = "ms";
    }
    u = PrependFrac(w, u, prec);
    PrependInt(w, u);
  } else {
    w = "s";
    // Nine digits split off the nanoseconds, leaving whole seconds in u.
    u = PrependFrac(w, u, 9);
    PrependInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(0, "m");
      PrependInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        w.insert(0, "h");
        PrependInt(w, u);
      }
    }
  }
  if (neg) w.insert(0, "-");
  return w;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    // Taken before the prefix is dropped, so that the original bytes can still be copied or
    // escaped.
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (r.invalid()) {
      // Writes just the first byte of an invalid step, so a cut sequence appears in full only as
      // long as Decode advances one byte at a time over bad input.
      AppendHexByte(out, static_cast<std::uint8_t>(raw[0]));
      continue;
    }
    // Has to come before the IsPrint test, since both characters are printable and would be copied
    // without a backslash.
    if (r.r == '"' || r.r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.r));
      continue;
    }
    if (IsPrint(r.r)) {
      out.append(raw);
      continue;
    }
    // Each continue goes to the outer while loop, past the numeric escapes below.
    switch (r.r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r.r < ' ' || r.r == 0x7F) {
      AppendHexByte(out, static_cast<std::uint8_t>(r.r));
    } else if (r.r < 0x10000) {
      out += "\\u";
      // Highest nibble first: U+200B gives 2, 0, 0, b.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r.r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string HexPrefixed(std::uint64_t v) {
  char buf[24];
  // The "0x" is written out because printf's # flag leaves it off for zero. The longest result is
  // 18 characters plus the terminator.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Fixed1(double v) {
  // printf would spell these in lower case and without the plus sign, so they are handled first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // enough for the largest double in fixed notation
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    // Invalid bytes end the trimming and stay in the result; the loop from the back follows the
    // same rule.
    if (r.invalid() || !IsSpaceRune(r.r)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    utf8::Rune r = utf8::DecodeLast(s);
    if (r.invalid() || !IsSpaceRune(r.r)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string WithoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative,
    // fall below 32 and be dropped.
    if (b >= 32 && b != 127) out.push_back(c);
  }
  return out;
}

}  // namespace kestrun::base
