// The text messages of a relay stream, where only the eof marker has a
// meaning. The stream's reader and the control reader agree on what is an
// eof marker: a control message whose type is exactly "eof".
#include "check.hpp"
#include "transport/relay_dial.hpp"
#include "transport/stream.hpp"
#include "transport/stream_text.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  // Longer texts end the stream before they are read.
  if (text.size() > transport::textLimit) return 0;
  const bool eof = transport::isEofMarker(text);
  auto m = transport::decodeControl(text);
  FUZZ_CHECK(eof == (m.has_value() && m->Type == "eof"));
  FUZZ_CHECK(transport::isEofMarker(transport::eofMessage));
  return 0;
}
