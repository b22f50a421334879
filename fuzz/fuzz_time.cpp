// The time forms read from outside: RFC 3339 (the state files and the
// control records) and the HTTP Date header (a relay's refusal). A time
// that is accepted is written in its form and reads back as the same time
// (the HTTP forms to the second, as they hold no fraction).
#include "base/format.hpp"
#include "check.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string_view text = fuzz::Text(data, size);
  if (auto t = base::ParseRFC3339(text)) {
    FUZZ_CHECK(t->offset_seconds > -24 * 3600 && t->offset_seconds < 24 * 3600);
    const std::string once = base::FormatRFC3339(*t);
    auto again = base::ParseRFC3339(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->t == t->t && again->offset_seconds == t->offset_seconds);
    FUZZ_CHECK(base::FormatRFC3339(*again) == once);
  }
  if (auto t = base::ParseHTTPDate(text)) {
    const std::string once = base::FormatHTTPDate(*t);
    auto again = base::ParseHTTPDate(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == std::chrono::floor<std::chrono::seconds>(*t));
    FUZZ_CHECK(base::FormatHTTPDate(*again) == once);
  }
  return 0;
}
