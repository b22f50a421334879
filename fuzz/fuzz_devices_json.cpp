// The computer's devices.json. A list that decodes encodes to text that
// decodes to the same list and encodes to the same text again.
#include "check.hpp"
#include "pairing/store.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = pairing::DecodeDevices(fuzz::Text(data, size));
  if (!list) return 0;
  const std::string text = pairing::EncodeDevices(*list);
  auto again = pairing::DecodeDevices(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *list);
  FUZZ_CHECK(pairing::EncodeDevices(*again) == text);
  for (const pairing::Device& d : *list) FUZZ_CHECK(d.Fingerprint().size() == 8);
  return 0;
}
