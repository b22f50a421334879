/*
 * Writes JSON text piece by piece and reads members out of parsed JSON values. The writer keeps a
 * stack of item counts, one per open container, from which each new value learns whether it needs
 * a comma and how far to indent. A key sets a flag that makes the next value follow on the same
 * line. On the reading side the typed reads go through Field and turn a mismatch into an error
 * that names the key.
 */
#include "base/json.hpp"

#include <boost/json/parse.hpp>

#include <limits>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kestrun::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    // Integers and fractions share one name, so a fraction read as an integer is reported as a
    // number that does not fit int64.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error WrongType(const boost::json::value& v, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += KindName(v);
  text += " into field \"";
  text += key;
  text += "\" of type ";
  text += want;
  return NewError(std::move(text));
}

}  // namespace

// ASCII is handled byte by byte and everything else one decoded character at a time. The text is
// appended to out, which keeps what it already held.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    utf8::Rune r = utf8::Decode(s);
    if (r.invalid()) {
      // Input that does not decode is replaced, not copied, so the output stays valid UTF-8.
      utf8::Append(out, utf8::kRuneError);
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      AppendU(out, static_cast<unsigned>(r.r));
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
}

// Runs before every key and value. A value after a key returns early because the key has already
// been counted and placed; otherwise each member would get a second comma. At the top level there
// is nothing to separate.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count is tested before it is raised, so the first item gets no comma.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) {
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
  }
}

void Writer::Close(char c) {
  assert(!counts_.empty() && !after_key_);
  // Read before the pop, since an empty container closes on the same line. The indent below is
  // computed after the pop, so the closing bracket lines up with the line that opened the
  // container.
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) {
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
  }
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  // Counts the member here, once for key and value together.
  BeforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Result<boost::json::value> Parse(std::string_view text) {
  try {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return NewError(ec.message());
    return v;
  } catch (const std::exception& e) {  // allocation failure
    return NewError(e.what());
  }
}

// The exact lookup comes first so that an exact name wins even when a differently cased one stands
// earlier in the object. The result points into o and is valid only while o is unchanged.
const boost::json::value* Field(const boost::json::object& o, std::string_view key) {
  if (const boost::json::value* v = o.if_contains(key)) return v;
  for (const auto& member : o) {
    if (unicode::EqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

Error ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = Field(o, key);
  // An empty Error means success, and out keeps the default the caller put there.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(*v, key, "string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Error ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = Field(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(*v, key, "bool");
  out = v->get_bool();
  return {};
}

Error ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  const boost::json::value* v = Field(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // An unsigned value is taken only when it fits: 9223372036854775807 passes, and one more falls
  // through to the type error instead of turning negative.
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return {};
  }
  return WrongType(*v, key, "int64");
}

}  // namespace kestrun::base::json
