#include "session/pairing_wire.hpp"

#include <boost/json/value.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kestrun::session {

namespace json = base::json;

namespace {

// Phones show names of a line or two; 64 code points keep lists readable.
constexpr std::size_t maxNameRunes = 64;

// The object of a pairing line. A JSON null reads as an empty record, as
// JSON readers commonly do; any other non-object is an error.
base::Result<const boost::json::object*> objectOf(const boost::json::value& v, const char* what) {
  static const boost::json::object empty;
  if (v.is_null()) return &empty;
  if (const auto* o = v.if_object()) return o;
  return base::NewError(std::string("json: cannot unmarshal non-object into ") + what);
}

}  // namespace

std::string Request::Encode() const {
  json::Writer w;
  w.BeginObject().Key("secret").String(Secret).Key("name").String(Name).EndObject();
  return w.Take();
}

base::Result<Request> Request::Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  auto o = objectOf(*v, "pairing request");
  if (!o) return o.error();
  Request r;
  if (auto e = json::ReadString(**o, "secret", r.Secret)) return e;
  if (auto e = json::ReadString(**o, "name", r.Name)) return e;
  return r;
}

std::string Response::Encode() const {
  json::Writer w;
  w.BeginObject().Key("ok").Bool(OK);
  if (!Name.empty()) w.Key("name").String(Name);
  if (!Proto.empty()) w.Key("proto").String(Proto);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
  return w.Take();
}

base::Result<Response> Response::Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  auto o = objectOf(*v, "pairing response");
  if (!o) return o.error();
  Response r;
  if (auto e = json::ReadBool(**o, "ok", r.OK)) return e;
  if (auto e = json::ReadString(**o, "name", r.Name)) return e;
  if (auto e = json::ReadString(**o, "proto", r.Proto)) return e;
  if (auto e = json::ReadString(**o, "error", r.Error)) return e;
  return r;
}

std::string deviceName(std::string_view s) {
  // Trimming comes first: a control character between blanks and the text
  // keeps those blanks, as the user typed them.
  std::string out = base::WithoutControls(base::TrimSpace(s));
  std::size_t pos = 0;
  for (std::size_t runes = 0; pos < out.size() && runes < maxNameRunes; ++runes) {
    pos += base::utf8::Decode(std::string_view(out).substr(pos)).width;
  }
  out.resize(pos);
  if (out.empty()) return "phone";
  return out;
}

}  // namespace kestrun::session
