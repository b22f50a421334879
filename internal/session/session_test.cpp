#include <string>

#include <gtest/gtest.h>

#include "session/pairing_wire.hpp"
#include "session/session_protocol.hpp"

namespace kestrun::session {
namespace {

TEST(DeviceName, Cleaning) {
  const std::string bel = "\a";
  const std::string seventy(70, 'n');
  // 66 two-byte code points: the cut counts code points, not bytes.
  std::string umlauts;
  for (int i = 0; i < 66; ++i) umlauts += "\xc3\xa4";  // ä
  std::string umlauts64;
  for (int i = 0; i < 64; ++i) umlauts64 += "\xc3\xa4";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  my phone" + bel + " ", "my phone"},
      {bel + " abc", " abc"},  // the control shields the blank from trimming
      {bel + "\x01\x1f\x7f", "phone"},
      {" " + bel + " ", "phone"},
      {bel + " " + bel, " "},
      {"\t\xe3\x80\x80name\xc2\xa0", "name"},  // Unicode white space at both ends
      {"a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},  // C1 controls stay
      {"", "phone"},
      {seventy, std::string(64, 'n')},
      {umlauts, umlauts64},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceName(c.in), c.want) << testing::PrintToString(c.in);
}

// A tag reaches every log line of its session: nothing in it may break a
// line.
TEST(SessionTag, IsTheIDsStartQuotedWhenUnsafe) {
  struct Case {
    std::string id, tag;
  } cases[] = {
      {"00000001-5e55-4a1d-8e1a-7e57ab1e0000", "00000001"},
      {"s1", "s1"},
      {"12345678\n", "12345678"},  // the cut leaves only safe bytes
      {"a\r\nX-Inject: 1", R"("a\r\nX-Inj")"},
      {std::string("ab\0cd", 5), R"("ab\x00cd")"},
      {"a#b", R"("a#b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortID(c.id), c.tag) << testing::PrintToString(c.id);
}

TEST(PairingWire, Encoding) {
  EXPECT_EQ((Request{"c2VjcmV0", "Ann's <phone>"}.Encode()),
            R"({"secret":"c2VjcmV0","name":"Ann's \u003cphone\u003e"})");
  EXPECT_EQ(Request{}.Encode(), R"({"secret":"","name":""})");
  EXPECT_EQ((Response{true, "Mac", "vnc", ""}.Encode()), R"({"ok":true,"name":"Mac","proto":"vnc"})");
  EXPECT_EQ((Response{false, "", "", "malformed pairing request"}.Encode()),
            R"({"ok":false,"error":"malformed pairing request"})");
  EXPECT_EQ(Response{}.Encode(), R"({"ok":false})");
}

TEST(PairingWire, Decoding) {
  auto req = Request::Decode(R"({"NAME":"p","Secret":"s","extra":[1,2]})");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(*req, (Request{"s", "p"}));

  auto resp = Response::Decode(R"({"ok":true,"Proto":"rdp","name":"Mac","x":null})"
                               "\r");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(*resp, (Response{true, "Mac", "rdp", ""}));

  for (const char* bad : {"", "hello", "[]", R"({"secret":1})", R"({"name":true})", R"({"secret":"a"} x)"}) {
    EXPECT_FALSE(Request::Decode(bad).ok()) << bad;
  }
  for (const char* bad : {"{", R"({"ok":"yes"})", R"({"error":5})", "\"ok\""}) {
    EXPECT_FALSE(Response::Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kestrun::session
