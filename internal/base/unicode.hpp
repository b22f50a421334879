// Unicode simple case folding, for matching names and keys without regard
// to letter case.
//
// SimpleFold maps a code point to the one it folds to under the C and S
// rules of Unicode's case folding (Unicode 14): K, k and the Kelvin sign
// all fold to k; Σ, σ and ς to σ. Code points without a folding, the
// dotted capital I among them (it folds only under the Turkic and full
// rules), map to themselves. Two texts are equal under folding when their
// code points fold alike, pairwise.
#pragma once

#include <string_view>

namespace kestrun::base::unicode {

char32_t SimpleFold(char32_t r);

// `a` and `b` are equal under simple case folding. Both are read as UTF-8;
// each byte that is not part of a valid sequence reads as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestrun::base::unicode
