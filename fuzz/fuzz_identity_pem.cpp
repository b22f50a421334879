// The key file identity.pem, read at every start. A key that is accepted
// is a P-256 key whose identity has a 26-character ID, and the file's text
// written for it reads back as the same key.
#include "check.hpp"
#include "identity/identity.hpp"
#include "identity/keys.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = identity::detail::KeyFromText(fuzz::Text(data, size));
  if (!key) {
    FUZZ_CHECK(!key.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(identity::detail::IsP256(key->get()));
  auto id = identity::Identity::New(*key);
  FUZZ_CHECK(id.ok());
  FUZZ_CHECK((*id)->ID().size() == 26);
  auto text = identity::detail::KeyFileText(key->get());
  FUZZ_CHECK(text.ok());
  FUZZ_CHECK(text->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto again = identity::detail::KeyFromText(*text);
  FUZZ_CHECK(again.ok());
  auto id2 = identity::Identity::New(*again);
  FUZZ_CHECK(id2.ok());
  FUZZ_CHECK((*id2)->PublicKey() == (*id)->PublicKey());
  return 0;
}
