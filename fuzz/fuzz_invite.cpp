// The invite URI a phone or a client reads from a QR code or a paste.
// An accepted invite has a key, a secret of the window's length, a relay
// and a known protocol, and its URI reads back as the same invite.
#include "check.hpp"
#include "pairing/invite.hpp"
#include "pairing/window.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inv = pairing::ParseURI(fuzz::Text(data, size));
  if (!inv) {
    FUZZ_CHECK(!inv.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(!inv->AgentKey.empty());
  FUZZ_CHECK(inv->Secret.size() == std::size_t(pairing::secretBytes));
  FUZZ_CHECK(!inv->Relay.empty());
  FUZZ_CHECK(inv->Proto == "rdp" || inv->Proto == "vnc");
  const std::string uri = inv->URI();
  auto again = pairing::ParseURI(uri);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *inv);
  FUZZ_CHECK(again->URI() == uri);
  return 0;
}
