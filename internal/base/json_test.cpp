/*
 * Checks string escaping, the writer's two layouts, parse failures and member lookup with typed
 * reads. Escaped strings are parsed again to show that they are valid JSON. Each writer case is a
 * function that is run on a compact and on an indented writer, so one sequence of calls must give
 * both texts. In the typed reads an Error that converts to true means failure, so EXPECT_FALSE
 * marks success.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrun::base::json {
namespace {

TEST(JSON, StringEscapes) {
  // The row with \x00 gives its length, as the literal would otherwise end at the first byte. A
  // cut or surrogate sequence yields one replacement for each byte: \xed\xa0\x80 becomes three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7f/", "\"\x7f/\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      // Invalid UTF-8 becomes U+FFFD, one per bad byte.
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want);
    // Whatever is written reads back (to the replaced text for bad input).
    auto back = Parse(out);
    // Proves that the literal is well formed; the decoded text itself is not compared.
    ASSERT_TRUE(back.ok()) << out << ": " << back.error().Message();
    EXPECT_TRUE(back->is_string());
  }
}

// Covers nesting, empty containers and each kind of value in one document. The calls can be split
// over several statements because each returns the same writer, which holds the state.
void Devices(Writer& w) {
  w.BeginArray();
  w.BeginObject().Key("name").String("iPhone").Key("key").String("a+b/").Key("paired").String("t").EndObject();
  w.BeginObject().Key("list").BeginArray().Int(1).Int(-2).EndArray();
  w.Key("empty").BeginArray().EndArray().Key("obj").BeginObject().EndObject();
  w.Key("ok").Bool(true).Key("no").Bool(false).Key("none").Null().EndObject();
  w.EndArray();
}

TEST(JSON, WriterForms) {
  const struct {
    std::function<void(Writer&)> build;
    // The indent is two blanks per open container: the numbers in "list" sit inside an array, an
    // object and an array, hence six blanks. Empty containers stay on one line in both layouts.
    std::string compact, indented;
  } cases[] = {
      {[](Writer& w) { w.BeginArray().EndArray(); }, "[]", "[]"},
      {[](Writer& w) { w.BeginObject().EndObject(); }, "{}", "{}"},
      {[](Writer& w) { w.Null(); }, "null", "null"},
      {[](Writer& w) { w.BeginArray().Int(INT64_MIN).EndArray(); }, "[-9223372036854775808]",
       "[\n  -9223372036854775808\n]"},
      {Devices,
       R"([{"name":"iPhone","key":"a+b/","paired":"t"},{"list":[1,-2],"empty":[],"obj":{},"ok":true,"no":false,"none":null}])",
       "[\n"
       "  {\n"
       "    \"name\": \"iPhone\",\n"
       "    \"key\": \"a+b/\",\n"
       "    \"paired\": \"t\"\n"
       "  },\n"
       "  {\n"
       "    \"list\": [\n"
       "      1,\n"
       "      -2\n"
       "    ],\n"
       "    \"empty\": [],\n"
       "    \"obj\": {},\n"
       "    \"ok\": true,\n"
       "    \"no\": false,\n"
       "    \"none\": null\n"
       "  }\n"
       "]"},
      {[](Writer& w) { w.BeginObject().Key("<k>").String("v").EndObject(); }, R"({"\u003ck\u003e":"v"})",
       "{\n  \"\\u003ck\\u003e\": \"v\"\n}"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each layout, since the text and the open containers build up inside it.
    Writer compact;
    c.build(compact);
    EXPECT_EQ(compact.str(), c.compact);
    Writer indented(true);
    c.build(indented);
    // Take moves the text out, so it is the last use of this writer.
    EXPECT_EQ(indented.Take(), c.indented);
  }
}

TEST(JSON, ParseErrors) {
  for (const char* text : {"", "   ", "{", "[1,]", "{} x", "nul", "{\"a\":1,}", "'a'"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error().Message().empty());
  }
  // White space around the text is fine, in contrast to the "{} x" case above.
  auto ok = Parse(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->is_object());
}

TEST(JSON, FieldMatching) {
  auto v = Parse(R"({"Name":"first","name":"exact","KEY":"k","\u00c9T\u00c9":"summer","sKip":1})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  auto text = [&](std::string_view key) -> std::string {
    const boost::json::value* f = Field(o, key);
    return f ? std::string(f->as_string()) : "<none>";
  };
  EXPECT_EQ(text("name"), "exact");
  EXPECT_EQ(text("Name"), "first");
  // No exact match exists, so the first member in document order wins.
  EXPECT_EQ(text("NAME"), "first");
  EXPECT_EQ(text("key"), "k");
  EXPECT_EQ(text("\u00e9t\u00e9"), "summer");
  EXPECT_EQ(text("\u212aey"), "k");  // KELVIN SIGN folds to k
  // One letter more or less is no match; folding compares whole names, not beginnings.
  EXPECT_EQ(text("names"), "<none>");
  EXPECT_EQ(text("nam"), "<none>");
}

TEST(JSON, TypedReads) {
  // "big" is the largest unsigned 64-bit value. It is a valid JSON integer but lies beyond int64.
  auto v = Parse(R"({"Name":"iPhone","n":42,"big":18446744073709551615,"f":1.5,
                    "b":true,"nul":null,"s":"true","extra":{"x":[1]}})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();

  std::string s = "keep";
  EXPECT_FALSE(ReadString(o, "name", s));
  EXPECT_EQ(s, "iPhone");
  s = "keep";
  // The next two reads find no member and a null; both succeed and leave the value that was set
  // before.
  EXPECT_FALSE(ReadString(o, "missing", s));
  EXPECT_FALSE(ReadString(o, "nul", s));
  EXPECT_EQ(s, "keep");

  std::int64_t n = -1;
  EXPECT_FALSE(ReadInt(o, "N", n));
  EXPECT_EQ(n, 42);
  bool b = false;
  EXPECT_FALSE(ReadBool(o, "b", b));
  EXPECT_TRUE(b);

  // Wrong types fail, name the member and leave the value alone.
  n = 5;
  Error e = ReadInt(o, "f", n);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("\"f\""), std::string::npos) << e.Message();
  // Must fail: a plain cast would have stored -1.
  EXPECT_TRUE(ReadInt(o, "big", n));
  EXPECT_TRUE(ReadInt(o, "s", n));
  EXPECT_EQ(n, 5);
  // The string "true" is not converted to a bool.
  EXPECT_TRUE(ReadBool(o, "s", b));
  EXPECT_TRUE(ReadString(o, "n", s));
  EXPECT_TRUE(ReadString(o, "extra", s));
  EXPECT_EQ(s, "keep");
}

}  // namespace
}  // namespace kestrun::base::json
