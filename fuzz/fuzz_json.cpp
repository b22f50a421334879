// The JSON reader under every other reader, and the writer beside it. A
// text that parses serializes to text that parses to the same value; a
// value of the kinds the system writes (objects, arrays, strings, booleans,
// integers, null) written by base::json::Writer, compact or indented,
// parses back to the same value; Field finds every member by its own name.
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "check.hpp"

using namespace kestrun;
namespace json = boost::json;

namespace {

// Writes `v` with `w`; false when it holds a kind the writer has no call for.
bool Write(base::json::Writer& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); return true;
    case json::kind::bool_: w.Bool(v.get_bool()); return true;
    case json::kind::int64: w.Int(v.get_int64()); return true;
    case json::kind::string: w.String(v.get_string()); return true;
    case json::kind::array:
      w.BeginArray();
      for (const json::value& e : v.get_array())
        if (!Write(w, e)) return false;
      w.EndArray();
      return true;
    case json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(m.key());
        if (!Write(w, m.value())) return false;
      }
      w.EndObject();
      return true;
    default: return false;  // uint64, double
  }
}

bool Same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (const json::array* aa = a.if_array()) {
    const json::array& ba = b.get_array();
    if (aa->size() != ba.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i)
      if (!Same((*aa)[i], ba[i])) return false;
    return true;
  }
  if (const json::object* ao = a.if_object()) {
    const json::object& bo = b.get_object();
    if (ao->size() != bo.size()) return false;
    auto bi = bo.begin();
    for (const auto& m : *ao) {
      if (m.key() != bi->key() || !Same(m.value(), bi->value())) return false;
      ++bi;
    }
    return true;
  }
  return a == b;
}

// True when `v` holds a number read as infinity or NaN (Boost.JSON reads
// "1e999" as infinity and "0e999" as NaN), which JSON cannot write.
bool HasNonFinite(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (const json::array* a = v.if_array()) return std::any_of(a->begin(), a->end(), HasNonFinite);
  if (const json::object* o = v.if_object()) {
    return std::any_of(o->begin(), o->end(), [](const auto& m) { return HasNonFinite(m.value()); });
  }
  return false;
}

void CheckFields(const json::value& v) {
  if (const json::object* o = v.if_object()) {
    for (const auto& m : *o) {
      const json::value* f = base::json::Field(*o, m.key());
      FUZZ_CHECK(f == &m.value());
      CheckFields(m.value());
    }
  } else if (const json::array* a = v.if_array()) {
    for (const json::value& e : *a) CheckFields(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = base::json::Parse(fuzz::Text(data, size));
  if (!v) {
    FUZZ_CHECK(!v.error().Message().empty());
    return 0;
  }
  if (!HasNonFinite(*v)) {
    auto again = base::json::Parse(json::serialize(*v));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(Same(*again, *v));
  }
  CheckFields(*v);
  for (bool indent : {false, true}) {
    base::json::Writer w(indent);
    if (!Write(w, *v)) break;
    auto written = base::json::Parse(w.str());
    FUZZ_CHECK(written.ok());
    FUZZ_CHECK(*written == *v);
  }
  return 0;
}
