#include "pairings.hpp"

#include <gtest/gtest.h>

namespace kestrun::agentcmd {
namespace {

// Reading is lenient where the file format allows it and strict about
// values of the wrong kind.
TEST(Pairings, Decode) {
  const base::Bytes key{0xfb, 0xff, 0x00};  // "+/8A" in standard base64
  struct Case {
    const char* text;
    std::vector<pairedAgent> want;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {"[]", {}},
      {R"([{"ID":"abc","Key":"+/8A","NAME":"Mac","Proto":"vnc","extra":[1]}])", {{"abc", key, "Mac", "vnc"}}},
      {R"([{"id":"a","name":"x"}, null])", {{"a", {}, "x", ""}, {}}},
      {R"({"id":"a"})", {}, true},
      {R"([{"id":5}])", {}, true},
      {R"([{"key":"-_8A"}])", {}, true},  // base64url is not the file's alphabet
      {R"([{"id":"a"})", {}, true},
  };
  for (const Case& c : cases) {
    auto got = decodePairings(c.text);
    if (c.fails) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::agentcmd
