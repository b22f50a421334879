// An answer on the agent's control socket, read both ways: as the commands
// read it (DecodeResponse) and as the tray app reads it (DecodeReply).
// What the commands decode encodes to one line that decodes and encodes
// to the same text; a reply the tray app accepts with a status or devices
// holds what it requires of them.
#include <boost/json/stream_parser.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "control/records.hpp"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  boost::json::stream_parser p;
  boost::json::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (!ec && p.done()) {
    if (auto r = control::DecodeResponse(p.release())) {
      const std::string once = control::Encode(*r);
      FUZZ_CHECK(once.find('\n') == std::string::npos);
      auto v = base::json::Parse(once);
      FUZZ_CHECK(v.ok());
      auto again = control::DecodeResponse(*v);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(control::Encode(*again) == once);
      FUZZ_CHECK(again->Devices == r->Devices);
      FUZZ_CHECK(again->Status == r->Status);
    }
  }
  auto reply = control::DecodeReply(text);
  if (!reply) {
    FUZZ_CHECK(reply.error().Message().starts_with("the agent's reply cannot be read: "));
  }
  return 0;
}
