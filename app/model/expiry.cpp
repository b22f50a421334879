/*
 * Turns the agent's expiry text into a time point, cutting off the fraction and checking the shape
 * by length before the general parser sees it.
 */
#include "model/expiry.hpp"

#include <cctype>
#include <string>

#include "base/format.hpp"

namespace kestrun::app {

namespace {

// `text` without its runs of "\.\d+".
std::string dropFractions(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A point with no digit after it is kept, so "05.Z" stays one character too long and is turned
    // down later.
    if (text[i] == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      i++;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseExpires(std::string_view text) {
  std::string whole = dropFractions(text);
  // The internet date-time form only: yyyy-mm-ddThh:mm:ss then Z or ±hh:mm.
  if (whole.size() != 20 && whole.size() != 25) return std::nullopt;
  if (whole.size() == 20 && whole[19] != 'Z') return std::nullopt;
  // The length checks above make index 10 valid.
  if (whole[10] != 'T') return std::nullopt;
  auto t = base::ParseRFC3339(whole);
  if (!t) return std::nullopt;
  return t->t;
}

}  // namespace kestrun::app
