// Duration text as a flag's value ("300ms", "-1.5h", "2h45m"). A value
// that is accepted is written as duration text that reads back as the
// same value.
#include <cstdio>

#include "base/flags.hpp"
#include "base/format.hpp"
#include "check.hpp"

using namespace kestrun;

namespace {

base::Result<std::chrono::nanoseconds> Read(std::string_view text) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  base::FlagSet fs("fuzz");
  fs.SetOutput(sink);
  std::chrono::nanoseconds* d = fs.Duration("d", {}, "a duration");
  if (base::Error e = fs.TryParse({"-d=" + std::string(text)})) return e;
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  auto d = Read(fuzz::Text(data, size));
  if (!d) return 0;
  const std::string text = base::DurationText(*d);
  auto again = Read(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *d);
  return 0;
}
