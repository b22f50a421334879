// JSON as the system writes and reads it.
//
// Writing (Writer): members in the order the caller gives them; strings with
// <, >, &, U+2028 and U+2029 as lower-case \u escapes and invalid UTF-8 as
// U+FFFD; compact, or the two-space indented form of the state files (one
// blank after each colon, every element and member on a line of its own,
// empty arrays and objects as [] and {}, no final line break).
//
// Reading: Boost.JSON parses; Field() matches keys without regard to letter
// case (an exact match wins), and unknown keys are simply never asked for.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrun::base::json {

// Appends `s` as a JSON string literal.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(std::int64_t v);
  Writer& Null();
  // The text written so far.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Close(char c);
  bool indent_;
  std::string out_;
  // One entry per open container: number of items written in it.
  std::vector<int> counts_;
  bool after_key_ = false;
};

// Parses one JSON text (trailing white space allowed, nothing else).
Result<boost::json::value> Parse(std::string_view text);

// The member named `key` of `o`: an exact match, else the first member whose
// name equals `key` without regard to letter case; nullptr when none.
const boost::json::value* Field(const boost::json::object& o, std::string_view key);

// Typed reads of an optional member. A missing member or null leaves `out`
// unchanged and succeeds; a member of the wrong type is an error naming it.
Error ReadString(const boost::json::object& o, std::string_view key, std::string& out);
Error ReadBool(const boost::json::object& o, std::string_view key, bool& out);
Error ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out);

}  // namespace kestrun::base::json
