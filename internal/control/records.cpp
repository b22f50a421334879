/*
 * Turns the control channel's records into compact JSON and back. Encoding streams the members
 * through a json::Writer in a fixed order and leaves out optional ones that are empty. Decoding
 * starts from a default record and fills in one member after another, returning at the first
 * error, so a caller gets a whole record or an error and never a half-filled one. Time members
 * share one convention: a fixed text stands for the zero time in both directions.
 */
#include "control/records.hpp"

#include "base/json.hpp"

namespace kestrun::control {
namespace json = base::json;
using base::Error;

namespace {

// The text of the zero time (the start of year 1); read back as the zero time.
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

std::string formatTime(const base::TimePoint& t) {
  // The zero time gets its fixed text here and does not go through FormatRFC3339, so readTime can
  // recognise it by plain comparison.
  return t.zero() ? std::string(zeroTimeText) : base::FormatRFC3339(t);
}

void writeDevice(json::Writer& w, const Device& d) {
  w.BeginObject();
  w.Key("name").String(d.Name);
  w.Key("fingerprint").String(d.Fingerprint);
  w.Key("paired").String(formatTime(d.Paired));
  w.EndObject();
}

void writeStatus(json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Key("online").Bool(s.Online);
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("target").String(s.Target);
  w.Key("proto").String(s.Proto);
  w.Key("relay").String(s.Relay);
  if (!s.Setup.empty()) w.Key("setup").String(s.Setup);
  w.EndObject();
}

// Reads an optional time member; the zero time text gives the zero time.
Error readTime(const boost::json::object& o, std::string_view key, base::TimePoint& out) {
  std::string text;
  if (Error e = json::ReadString(o, key, text)) return e;
  if (text.empty() || text == zeroTimeText) {
    // The zero text resets out, while an empty text leaves it as the caller set it.
    if (!text.empty()) out = {};
    return {};
  }
  auto t = base::ParseRFC3339(text);
  // The key is added so that the error tells which time could not be parsed.
  if (!t) return base::Wrap(t.error(), std::string(key));
  out = *t;
  return {};
}

Error notObject(std::string_view what) { return base::NewError("cannot read a non-object JSON value as " + std::string(what)); }

base::Result<Device> decodeDevice(const boost::json::value& v) {
  Device d;
  // A null element therefore counts as an empty device: "devices":[null] yields a list of one.
  if (v.is_null()) return d;
  if (!v.is_object()) return notObject("a device");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "name", d.Name)) return e;
  if (Error e = json::ReadString(o, "fingerprint", d.Fingerprint)) return e;
  if (Error e = readTime(o, "paired", d.Paired)) return e;
  return d;
}

base::Result<Status> decodeStatus(const boost::json::value& v) {
  Status s;
  // Null has no branch of its own here, because DecodeResponse takes a null status as absent and
  // does not call this function.
  if (!v.is_object()) return notObject("a status");
  const auto& o = v.get_object();
  if (Error e = json::ReadBool(o, "online", s.Online)) return e;
  if (Error e = json::ReadString(o, "id", s.ID)) return e;
  if (Error e = json::ReadString(o, "name", s.Name)) return e;
  if (Error e = json::ReadString(o, "target", s.Target)) return e;
  if (Error e = json::ReadString(o, "proto", s.Proto)) return e;
  if (Error e = json::ReadString(o, "relay", s.Relay)) return e;
  if (Error e = json::ReadString(o, "setup", s.Setup)) return e;
  return s;
}

}  // namespace

std::string Encode(const Request& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("op").String(r.Op);
  // A request with Op "status" and no device becomes {"op":"status"}.
  if (!r.Device.empty()) w.Key("device").String(r.Device);
  w.EndObject();
  return w.Take();
}

std::string Encode(const Response& r) {
  json::Writer w;
  w.BeginObject();
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  // What counts is whether a status is present, not what it holds: one with all its strings empty
  // is still written.
  if (r.Status) {
    w.Key("status");
    writeStatus(w, *r.Status);
  }
  if (!r.Invite.empty()) w.Key("invite").String(r.Invite);
  // A zero expiry is left out, unlike a device's paired time, which is written even when zero.
  if (!r.Expires.zero()) w.Key("expires").String(base::FormatRFC3339(r.Expires));
  // No devices and no list look the same on the wire: a successful answer without devices is {},
  // and it is read back as an empty vector.
  if (!r.Devices.empty()) {
    w.Key("devices").BeginArray();
    for (const Device& d : r.Devices) writeDevice(w, d);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<Request> DecodeRequest(const boost::json::value& v) {
  Request r;
  // Null is accepted and leaves Op empty. The server's handle then answers it with the error
  // "unknown request ", as it does for {}.
  if (v.is_null()) return r;
  if (!v.is_object()) return notObject("a request");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "op", r.Op)) return e;
  if (Error e = json::ReadString(o, "device", r.Device)) return e;
  return r;
}

base::Result<Response> DecodeResponse(const boost::json::value& v) {
  Response r;
  if (v.is_null()) return r;
  if (!v.is_object()) return notObject("a response");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "error", r.Error)) return e;
  if (const boost::json::value* s = json::Field(o, "status"); s != nullptr && !s->is_null()) {
    auto st = decodeStatus(*s);
    if (!st) return st.error();
    // Assigned only after decoding has succeeded, so a Status that is set was present and
    // readable.
    r.Status = std::move(*st);
  }
  if (Error e = json::ReadString(o, "invite", r.Invite)) return e;
  if (Error e = readTime(o, "expires", r.Expires)) return e;
  if (const boost::json::value* ds = json::Field(o, "devices"); ds != nullptr && !ds->is_null()) {
    if (!ds->is_array()) return base::NewError("cannot read a non-array JSON value as the devices");
    for (const boost::json::value& dv : ds->get_array()) {
      auto d = decodeDevice(dv);
      // One bad element fails the whole response; the devices read before it are dropped with r.
      if (!d) return d.error();
      r.Devices.push_back(std::move(*d));
    }
  }
  return r;
}

}  // namespace kestrun::control
