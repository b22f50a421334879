// A request on the agent's control socket, read as the server reads it (a
// JSON value fed to a stream parser, ended by the close). What decodes
// encodes to one compact line's text that decodes to the same request.
#include <boost/json/stream_parser.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "control/records.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::stream_parser p;
  boost::json::error_code ec;
  p.write_some(reinterpret_cast<const char*>(data), size, ec);
  if (ec) return 0;
  if (!p.done()) p.finish(ec);
  if (ec || !p.done()) return 0;
  auto r = control::DecodeRequest(p.release());
  if (!r) return 0;
  const std::string text = control::Encode(*r);
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  auto v = base::json::Parse(text);
  FUZZ_CHECK(v.ok());
  auto again = control::DecodeRequest(*v);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *r);
  return 0;
}
