// A desktop client's pairings.json. A list that decodes encodes to text
// that decodes to the same list and encodes to the same text again.
#include "check.hpp"
#include "client/pairings.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = client::decodePairings(fuzz::Text(data, size));
  if (!list) return 0;
  const std::string text = client::encodePairings(*list);
  auto again = client::decodePairings(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *list);
  FUZZ_CHECK(client::encodePairings(*again) == text);
  return 0;
}
