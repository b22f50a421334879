// The control messages on the agent's relay connection. What decodes
// encodes to text that decodes to the same message, and the encoding is a
// JSON object; a session ID the agent would accept is one that fits the
// request path it goes into.
#include "base/json.hpp"
#include "check.hpp"
#include "session/session_protocol.hpp"
#include "transport/relay_dial.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = transport::decodeControl(fuzz::Text(data, size));
  if (!m) return 0;
  const std::string text = transport::encodeControl(*m);
  auto v = base::json::Parse(text);
  FUZZ_CHECK(v.ok() && v->is_object());
  auto again = transport::decodeControl(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *m);
  if (session::validSessionID(m->Session)) {
    FUZZ_CHECK(!m->Session.empty() && m->Session.size() <= session::maxSessionID);
    for (char c : m->Session) {
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
  }
  const std::string tag = session::shortID(m->Session);
  for (unsigned char c : tag) FUZZ_CHECK(c >= 32 && c != 127);
  return 0;
}
