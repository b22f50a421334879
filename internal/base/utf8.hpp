// UTF-8 decoding shared by the text helpers of this package.
//
// Decoding follows the strict rules of RFC 3629: overlong forms, surrogates
// and code points above U+10FFFF are invalid, and an invalid or truncated
// sequence decodes as one byte of kRuneError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  std::size_t width;  // bytes consumed, at least 1 for non-empty input
  // True when the bytes were not valid UTF-8 (then r is kRuneError, width 1).
  bool invalid() const { return r == kRuneError && width == 1; }
};

// Decodes the first rune of non-empty `s`.
inline Rune Decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const Rune bad{kRuneError, 1};
  std::uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return bad;
    return {char32_t(c & 0x1F) << 6 | char32_t(b(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    std::uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | char32_t(b(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    std::uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                char32_t(b(3) & 0x3F),
            4};
  }
  return bad;
}

// Decodes the last rune of non-empty `s`.
inline Rune DecodeLast(std::string_view s) {
  std::size_t end = s.size();
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = Decode(s.substr(start));
  if (start + r.width != end) return {kRuneError, 1};
  return r;
}

// The longest prefix of `s` of at most `max` bytes that ends between two
// characters: a multi-byte character that does not fit is left out whole.
// Bytes that are not valid UTF-8 count as characters of one byte.
inline std::string_view Truncate(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = 0;
  while (n < max) {
    std::size_t w = Decode(s.substr(n)).width;
    if (n + w > max) break;
    n += w;
  }
  return s.substr(0, n);
}

// Appends the UTF-8 form of a valid code point.
template <class Out>
inline void Append(Out& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace kestrun::base::utf8
