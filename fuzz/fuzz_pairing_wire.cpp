// The two lines of a pairing exchange: the phone's request (read by the
// computer) and the computer's answer (read by the client). What decodes
// encodes to text that decodes to the same value; the name stored for a
// phone holds no control character, at most 64 code points, and is never
// empty.
#include "base/utf8.hpp"
#include "check.hpp"
#include "session/pairing_wire.hpp"

using namespace kestrun;

namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    base::utf8::Rune r = base::utf8::Decode(s);
    s.remove_prefix(r.width);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto req = session::Request::Decode(text)) {
    auto again = session::Request::Decode(req->Encode());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *req);
    const std::string name = session::deviceName(req->Name);
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(CodePoints(name) <= 64);
    for (unsigned char c : name) FUZZ_CHECK(c >= 32 && c != 127);
  }
  if (auto resp = session::Response::Decode(text)) {
    auto again = session::Response::Decode(resp->Encode());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *resp);
  }
  return 0;
}
