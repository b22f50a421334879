// The relay's upgrade requests: the request as the relay reads it (header
// limit included), its path, its headers and its authorization value. A
// path the relay serves is made of the segments it names; an agent is
// admitted only with a valid signature by the key whose ID the path
// names; a client never, as no agent is online; every refusal says why.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>

#include "check.hpp"
#include "identity/identity.hpp"
#include "relay/admission.hpp"
#include "relay/paths.hpp"
#include "relay/registry.hpp"

using namespace kestrun;
namespace http = boost::beast::http;

namespace {

// The path that `t` stands for.
std::string PathFor(const relay::Target& t) {
  switch (t.kind) {
    case relay::Target::control: return "/v1/agent/" + t.id;
    case relay::Target::join: return "/v1/agent/" + t.id + "/session/" + t.sid;
    case relay::Target::pair: return "/v1/pair/" + t.id;
    case relay::Target::connect: return "/v1/connect/" + t.id;
    case relay::Target::none: break;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto req = parser.release();

  const std::string_view path = relay::PathOf(req.target());
  const relay::Target t = relay::ParseTarget(path);
  if (t.kind != relay::Target::none) {
    FUZZ_CHECK(!t.id.empty() && t.id.find('/') == std::string::npos);
    FUZZ_CHECK(PathFor(t) == path);
  }

  // Signed times of any age pass, so that a signature is checked whatever
  // the corpus's clock.
  static const relay::Admission rules({"fuzz-token"}, std::chrono::hours(24 * 365 * 100), {});
  relay::Registry registry;
  const relay::Decision d = relay::Decide(req, rules, registry, false);
  const std::string_view auth = req[http::field::authorization];
  if (d.refused()) {
    FUZZ_CHECK(!d.body.empty());
  } else {
    FUZZ_CHECK(d.target.kind == relay::Target::control);
    base::Bytes spki;
    FUZZ_CHECK(!identity::VerifyRelayAuth(auth, path, nullptr, &spki));
    FUZZ_CHECK(identity::IDOf(spki) == d.target.id);
  }
  // The authorization value on its own, over the path it came with.
  std::chrono::system_clock::time_point signed_at;
  base::Bytes spki;
  if (!identity::VerifyRelayAuth(auth, path, &signed_at, &spki)) {
    FUZZ_CHECK(!spki.empty());
    FUZZ_CHECK(auth.starts_with("KestrunAgent "));
  }
  return 0;
}
