#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kestrun::base::unicode {
namespace {

std::string hex(char32_t r) {
  char b[16];
  std::snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(r));
  return b;
}

TEST(Unicode, SimpleFold) {
  const struct {
    char32_t in, want;
  } cases[] = {
      {'A', 'a'}, {'z', 'z'}, {'@', '@'}, {'[', '['}, {0, 0},
      {0x212A, 'k'},              // KELVIN SIGN
      {0x017F, 's'},              // LATIN SMALL LETTER LONG S
      {0x00B5, 0x03BC},           // MICRO SIGN → μ
      {0x00C0, 0x00E0}, {0x00D7, 0x00D7},  // × sits between Latin-1 capitals
      {0x0178, 0x00FF},           // Ÿ
      {0x00DF, 0x00DF},           // ß has only a full folding (ss)
      {0x1E9E, 0x00DF},           // capital sharp s
      {0x0130, 0x0130},           // İ folds only under the Turkic rules
      {0x0131, 0x0131},           // dotless ı
      {0x01C4, 0x01C6}, {0x01C5, 0x01C6},  // DŽ, Dž → dž
      {0x03A3, 0x03C3}, {0x03C2, 0x03C3}, {0x03C3, 0x03C3},  // Σ, ς, σ
      {0x03D1, 0x03B8},           // ϑ → θ
      {0x0345, 0x03B9},           // combining ypogegrammeni → ι
      {0x1F08, 0x1F00}, {0x1FBC, 0x1FB3},  // Greek Extended
      {0x2126, 0x03C9},           // OHM SIGN → ω
      {0x212B, 0x00E5},           // ANGSTROM SIGN → å
      {0x0401, 0x0451}, {0x0416, 0x0436},  // Ё, Ж
      {0x0460, 0x0461}, {0x0461, 0x0461},  // alternating Cyrillic pairs
      {0x04C0, 0x04CF}, {0x04C1, 0x04C2}, {0x04C2, 0x04C2},
      {0x10A0, 0x2D00},           // Georgian
      {0xAB70, 0x13A0}, {0x13F8, 0x13F0},  // Cherokee folds to its capitals
      {0x2160, 0x2170}, {0x24B6, 0x24D0},  // Roman numeral, circled letter
      {0xFF21, 0xFF41},           // full-width A
      {0x10400, 0x10428},         // Deseret
      {0x1E921, 0x1E943}, {0x1E922, 0x1E922},  // the last folding and past it
      {0x4E2D, 0x4E2D}, {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(SimpleFold(c.in)), hex(c.want)) << hex(c.in);
}

// Every code point folds to one that folds to itself, so that texts in
// any case meet; and as many code points fold as Unicode 14 lists.
TEST(Unicode, FoldingIsStableOverAllCodePoints) {
  int folded = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    char32_t f = SimpleFold(r);
    if (f == r) continue;
    ++folded;
    EXPECT_EQ(hex(SimpleFold(f)), hex(f)) << hex(r);
  }
  EXPECT_EQ(folded, 1454);  // the C and S entries of CaseFolding.txt
}

TEST(Unicode, EqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"a", "", false},
      {"Anna's iPhone", "ANNA'S IPHONE", true},
      {"abc", "abcd", false},
      {"\u212Aey", "KEY", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"Дмитрий", "дМИТРИЙ", true},
      {"Straße", "STRASSE", false},  // no expansion under simple folding
      {"İ", "i", false},
      {"\u13A0", "\uAB70", true},
      {"caf\xc3", "caf\xc3\xa9", false},  // a cut sequence is not the letter
      {"\xff" "a", "\xfe" "A", true},     // invalid bytes all read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " | " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " | " << c.a;
  }
}

}  // namespace
}  // namespace kestrun::base::unicode
