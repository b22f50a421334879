// What every fuzz target shares: a check that reports the property that
// failed and aborts, so that libFuzzer records the input as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrun::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrun::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::kestrun::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)
