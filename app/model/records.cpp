#include "model/records.hpp"

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "control/records.hpp"

namespace kestrun::app {
namespace json = base::json;
using base::Error;

namespace {

Error unreadable(std::string_view what) {
  return base::NewError("the agent's reply cannot be read: " + std::string(what));
}

// A member that may be absent or null; present with another type is an error.
Error optionalString(const boost::json::object& o, std::string_view key, std::optional<std::string>& out) {
  const boost::json::value* v = json::Field(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return unreadable("\"" + std::string(key) + "\" is not a text");
  out = std::string(v->get_string());
  return {};
}

Error requiredString(const boost::json::object& o, std::string_view where, std::string_view key, std::string& out) {
  const boost::json::value* v = json::Field(o, key);
  if (v == nullptr || v->is_null()) return unreadable(std::string(where) + " has no \"" + std::string(key) + "\"");
  if (!v->is_string()) return unreadable(std::string(where) + ": \"" + std::string(key) + "\" is not a text");
  out = std::string(v->get_string());
  return {};
}

base::Result<Status> decodeStatus(const boost::json::value& v) {
  if (!v.is_object()) return unreadable("the status is not an object");
  const auto& o = v.get_object();
  Status s;
  const boost::json::value* online = json::Field(o, "online");
  if (online == nullptr || online->is_null()) return unreadable("the status has no \"online\"");
  if (!online->is_bool()) return unreadable("the status: \"online\" is not true or false");
  s.online = online->get_bool();
  if (Error e = requiredString(o, "the status", "name", s.name)) return e;
  if (Error e = requiredString(o, "the status", "target", s.target)) return e;
  if (Error e = requiredString(o, "the status", "proto", s.proto)) return e;
  if (Error e = optionalString(o, "setup", s.setup)) return e;
  return s;
}

base::Result<Phone> decodePhone(const boost::json::value& v) {
  if (!v.is_object()) return unreadable("a device is not an object");
  const auto& o = v.get_object();
  Phone p;
  if (Error e = requiredString(o, "a device", "name", p.name)) return e;
  if (Error e = requiredString(o, "a device", "fingerprint", p.fingerprint)) return e;
  return p;
}

}  // namespace

std::string Encode(const Request& r) {
  // The agent's encoder writes the same two members; an absent device and
  // an empty one are both left out.
  return control::Encode(control::Request{.Op = r.op, .Device = r.device.value_or("")});
}

base::Result<Response> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Wrap(parsed.error(), "the agent's reply cannot be read");
  const boost::json::value& v = *parsed;
  if (!v.is_object()) return unreadable("it is not an object");
  const auto& o = v.get_object();
  Response r;
  if (Error e = optionalString(o, "error", r.error)) return e;
  if (const boost::json::value* s = json::Field(o, "status"); s != nullptr && !s->is_null()) {
    auto st = decodeStatus(*s);
    if (!st) return st.error();
    r.status = std::move(*st);
  }
  if (const boost::json::value* ds = json::Field(o, "devices"); ds != nullptr && !ds->is_null()) {
    if (!ds->is_array()) return unreadable("\"devices\" is not a list");
    std::vector<Phone> phones;
    for (const boost::json::value& dv : ds->get_array()) {
      auto p = decodePhone(dv);
      if (!p) return p.error();
      phones.push_back(std::move(*p));
    }
    r.devices = std::move(phones);
  }
  if (Error e = optionalString(o, "invite", r.invite)) return e;
  if (Error e = optionalString(o, "expires", r.expires)) return e;
  return r;
}

}  // namespace kestrun::app
