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
  if (!d.Expires.zero()) w.Key("expires").String(base::FormatRFC3339(d.Expires));
  w.EndObject();
}

void writeSession(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("fingerprint").String(s.Fingerprint);
  w.Key("since").String(formatTime(s.Since));
  w.Key("up").Int(s.Up);
  w.Key("down").Int(s.Down);
  w.EndObject();
}

void writePastSession(json::Writer& w, const PastSession& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("fingerprint").String(s.Fingerprint);
  w.Key("since").String(formatTime(s.Since));
  w.Key("until").String(formatTime(s.Until));
  w.Key("up").Int(s.Up);
  w.Key("down").Int(s.Down);
  w.Key("ended").String(s.Ended);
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
  if (v.is_null()) return d;
  if (!v.is_object()) return notObject("a device");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "name", d.Name)) return e;
  if (Error e = json::ReadString(o, "fingerprint", d.Fingerprint)) return e;
  if (Error e = readTime(o, "paired", d.Paired)) return e;
  if (Error e = readTime(o, "expires", d.Expires)) return e;
  return d;
}

base::Result<Session> decodeSession(const boost::json::value& v) {
  Session s;
  if (v.is_null()) return s;
  if (!v.is_object()) return notObject("a session");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "id", s.ID)) return e;
  if (Error e = json::ReadString(o, "name", s.Name)) return e;
  if (Error e = json::ReadString(o, "fingerprint", s.Fingerprint)) return e;
  if (Error e = readTime(o, "since", s.Since)) return e;
  if (Error e = json::ReadInt(o, "up", s.Up)) return e;
  if (Error e = json::ReadInt(o, "down", s.Down)) return e;
  return s;
}

// A list member of a response: each element decoded by `one`.
template <class T, class F>
Error readList(const boost::json::object& o, std::string_view key, std::vector<T>& out, F one) {
  const boost::json::value* vs = json::Field(o, key);
  if (vs == nullptr || vs->is_null()) return {};
  if (!vs->is_array()) return base::NewError("cannot read a non-array JSON value as the " + std::string(key));
  for (const boost::json::value& v : vs->get_array()) {
    auto item = one(v);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return {};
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

// The tray app's reading (DecodeReply).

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

base::Result<Status> readStatus(const boost::json::value& v) {
  if (!v.is_object()) return unreadable("the status is not an object");
  const auto& o = v.get_object();
  Status s;
  const boost::json::value* online = json::Field(o, "online");
  if (online == nullptr || online->is_null()) return unreadable("the status has no \"online\"");
  if (!online->is_bool()) return unreadable("the status: \"online\" is not true or false");
  s.Online = online->get_bool();
  if (Error e = requiredString(o, "the status", "name", s.Name)) return e;
  if (Error e = requiredString(o, "the status", "target", s.Target)) return e;
  if (Error e = requiredString(o, "the status", "proto", s.Proto)) return e;
  std::optional<std::string> setup;
  if (Error e = optionalString(o, "setup", setup)) return e;
  s.Setup = setup.value_or("");
  return s;
}

base::Result<Device> readDevice(const boost::json::value& v) {
  if (!v.is_object()) return unreadable("a device is not an object");
  const auto& o = v.get_object();
  Device d;
  if (Error e = requiredString(o, "a device", "name", d.Name)) return e;
  if (Error e = requiredString(o, "a device", "fingerprint", d.Fingerprint)) return e;
  return d;
}

}  // namespace

base::Result<PastSession> DecodePastSession(const boost::json::value& v) {
  PastSession s;
  if (v.is_null()) return s;
  if (!v.is_object()) return notObject("a past session");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "id", s.ID)) return e;
  if (Error e = json::ReadString(o, "name", s.Name)) return e;
  if (Error e = json::ReadString(o, "fingerprint", s.Fingerprint)) return e;
  if (Error e = readTime(o, "since", s.Since)) return e;
  if (Error e = readTime(o, "until", s.Until)) return e;
  if (Error e = json::ReadInt(o, "up", s.Up)) return e;
  if (Error e = json::ReadInt(o, "down", s.Down)) return e;
  if (Error e = json::ReadString(o, "ended", s.Ended)) return e;
  return s;
}

std::string Encode(const PastSession& s) {
  json::Writer w;
  writePastSession(w, s);
  return w.Take();
}

std::string EncodeSessions(const std::vector<Session>& list) {
  json::Writer w;
  w.BeginArray();
  for (const Session& s : list) writeSession(w, s);
  w.EndArray();
  return w.Take();
}

std::string EncodeHistory(const std::vector<PastSession>& list) {
  json::Writer w;
  w.BeginArray();
  for (const PastSession& s : list) writePastSession(w, s);
  w.EndArray();
  return w.Take();
}

std::string Encode(const Request& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("op").String(r.Op);
  if (!r.Device.empty()) w.Key("device").String(r.Device);
  if (r.For != 0) w.Key("for").Int(r.For);
  if (!r.Session.empty()) w.Key("session").String(r.Session);
  if (r.Limit != 0) w.Key("limit").Int(r.Limit);
  w.EndObject();
  return w.Take();
}

std::string Encode(const Response& r) {
  json::Writer w;
  w.BeginObject();
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  if (r.Status) {
    w.Key("status");
    writeStatus(w, *r.Status);
  }
  if (!r.Invite.empty()) w.Key("invite").String(r.Invite);
  if (!r.Expires.zero()) w.Key("expires").String(base::FormatRFC3339(r.Expires));
  if (!r.Devices.empty()) {
    w.Key("devices").BeginArray();
    for (const Device& d : r.Devices) writeDevice(w, d);
    w.EndArray();
  }
  if (!r.Sessions.empty()) {
    w.Key("sessions").BeginArray();
    for (const Session& s : r.Sessions) writeSession(w, s);
    w.EndArray();
  }
  if (!r.History.empty()) {
    w.Key("history").BeginArray();
    for (const PastSession& s : r.History) writePastSession(w, s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeStatus(const Status& s) {
  json::Writer w;
  writeStatus(w, s);
  return w.Take();
}

std::string EncodeDevices(const std::vector<Device>& list) {
  json::Writer w;
  w.BeginArray();
  for (const Device& d : list) writeDevice(w, d);
  w.EndArray();
  return w.Take();
}

base::Result<Request> DecodeRequest(const boost::json::value& v) {
  Request r;
  if (v.is_null()) return r;
  if (!v.is_object()) return notObject("a request");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "op", r.Op)) return e;
  if (Error e = json::ReadString(o, "device", r.Device)) return e;
  if (Error e = json::ReadInt(o, "for", r.For)) return e;
  if (Error e = json::ReadString(o, "session", r.Session)) return e;
  if (Error e = json::ReadInt(o, "limit", r.Limit)) return e;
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
    r.Status = std::move(*st);
  }
  if (Error e = json::ReadString(o, "invite", r.Invite)) return e;
  if (Error e = readTime(o, "expires", r.Expires)) return e;
  if (const boost::json::value* ds = json::Field(o, "devices"); ds != nullptr && !ds->is_null()) {
    if (!ds->is_array()) return base::NewError("cannot read a non-array JSON value as the devices");
    for (const boost::json::value& dv : ds->get_array()) {
      auto d = decodeDevice(dv);
      if (!d) return d.error();
      r.Devices.push_back(std::move(*d));
    }
  }
  if (Error e = readList(o, "sessions", r.Sessions, decodeSession)) return e;
  if (Error e = readList(o, "history", r.History, DecodePastSession)) return e;
  return r;
}

base::Result<Reply> DecodeReply(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Wrap(parsed.error(), "the agent's reply cannot be read");
  const boost::json::value& v = *parsed;
  if (!v.is_object()) return unreadable("it is not an object");
  const auto& o = v.get_object();
  Reply r;
  if (Error e = optionalString(o, "error", r.Error)) return e;
  if (const boost::json::value* s = json::Field(o, "status"); s != nullptr && !s->is_null()) {
    auto st = readStatus(*s);
    if (!st) return st.error();
    r.Status = std::move(*st);
  }
  if (const boost::json::value* ds = json::Field(o, "devices"); ds != nullptr && !ds->is_null()) {
    if (!ds->is_array()) return unreadable("\"devices\" is not a list");
    std::vector<Device> devices;
    for (const boost::json::value& dv : ds->get_array()) {
      auto d = readDevice(dv);
      if (!d) return d.error();
      devices.push_back(std::move(*d));
    }
    r.Devices = std::move(devices);
  }
  if (Error e = optionalString(o, "invite", r.Invite)) return e;
  if (Error e = optionalString(o, "expires", r.Expires)) return e;
  std::vector<Session> sessions;
  if (Error e = readList(o, "sessions", sessions, decodeSession)) return base::Wrap(e, "the agent's reply cannot be read");
  if (json::Field(o, "sessions") != nullptr) r.Sessions = std::move(sessions);
  std::vector<PastSession> history;
  if (Error e = readList(o, "history", history, DecodePastSession)) return base::Wrap(e, "the agent's reply cannot be read");
  if (json::Field(o, "history") != nullptr) r.History = std::move(history);
  return r;
}

}  // namespace kestrun::control
