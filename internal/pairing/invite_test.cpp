/*
 * Checks the pairing URI in both directions: the exact text that URI writes, and what ParseURI
 * accepts, ignores or refuses. The round-trip cases compare whole Invite values through
 * operator==, so a newly added field that URI or ParseURI drops would show up once a case gives it
 * a non-default value. The error cases pin the order of the checks as well as the messages, since
 * several inputs have more than one fault.
 */
#include "pairing/invite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"

namespace kestrun::pairing {
namespace {

// Bytes counting up from start, each narrowed to 8 bits. For example, seq(16, 200) gives 200 to
// 215 and seq(91, 0xa0) gives 0xa0 to 0xfa, so neither wraps.
base::Bytes seq(int n, int start = 0) {
  base::Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(start + i));
  return b;
}

// The names and relays hold characters with a meaning in a query, such as &, =, + and %. Left
// unescaped, they would split or change a value on the way back.
TEST(Invite, ParseGivesBackWhatURIEncoded) {
  const base::Bytes key = seq(91, 0xa0);  // as long as a P-256 SPKI
  const struct {
    std::string name, relay, proto;
  } cases[] = {
      {"Anna's Mac mini", "wss://relay.example:8443/v1/agents", "rdp"},
      {"a&b=c+d%e f", "ws://127.0.0.1:9000/x/y?z=1&w=2", "vnc"},
      {"Zoë’s Bürorechner Δ ж 日本", "wss://relay.example/", "vnc"},
      {"%41+%2B&&==", "wss://[::1]:443/a%20b", "rdp"},
      {"", "wss://r", "rdp"},
  };
  for (const auto& c : cases) {
    Invite inv{c.relay, key, seq(16, 200), c.name, c.proto};
    std::string uri = inv.URI();
    auto got = ParseURI(uri);
    ASSERT_TRUE(got.ok()) << uri << ": " << got.error().Message();
    EXPECT_EQ(*got, inv) << uri;
  }
}

TEST(Invite, URIText) {
  // The space in the relay must come out as a plus sign, and the empty name must still be written
  // as n= with nothing after it.
  Invite inv{"wss://r.example:443/x y", {1, 2, 3}, seq(16), "", "vnc"};
  EXPECT_EQ(inv.URI(),
            "kestrun-pair:1?k=AQID&n=&p=vnc&r=wss%3A%2F%2Fr.example%3A443%2Fx+y"
            "&s=AAECAwQFBgcICQoLDA0ODw");
  inv.Name = "Tom & Jerry ~._-";
  EXPECT_EQ(inv.URI(),
            "kestrun-pair:1?k=AQID&n=Tom+%26+Jerry+~._-&p=vnc&r=wss%3A%2F%2Fr.example%3A443%2Fx+y"
            "&s=AAECAwQFBgcICQoLDA0ODw");
}

TEST(Invite, ParseTakesFirstValueAndIgnoresOtherKeys) {
  // The first p and r win over the later ssh and b, x is skipped, and the missing n becomes an
  // empty Name. Having k last shows that parsing does not depend on the order URI writes.
  auto got = ParseURI("kestrun-pair:1?x=1&p=rdp&p=ssh&r=ws%3A%2F%2Fa&r=b&s=AAECAwQFBgcICQoLDA0ODw&k=AQID");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Invite{"ws://a", {1, 2, 3}, seq(16), "", "rdp"}));
}

TEST(Invite, ParseErrors) {
  const std::string s16 = "s=AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  const std::string ok = "&p=rdp&r=wss%3A%2F%2Fr";
  const std::string notCode = "not a Kestrun pairing code";
  const std::string noKey = "pairing code has no valid key";
  const std::string noSecret = "pairing code has no valid secret";
  const std::string incomplete = "pairing code is incomplete";
  // The query parser's own message for a query.
  auto parseErr = [](std::string_view q) {
    // Asking the parser for its message keeps its wording out of this table. If it accepted the
    // query, the placeholder would match no ParseURI error and the case would fail.
    auto r = base::ParseQuery(q);
    return r.ok() ? std::string("(parsed)") : r.error().Message();
  };
  const struct {
    std::string text, want;
  } cases[] = {
      {"", notCode},
      {"Kestrun-pair:1?k=AQID&" + s16 + ok, notCode},
      {"KESTRUN-PAIR:1?k=AQID&" + s16 + ok, notCode},
      {"kestrun-pair:2?k=AQID&" + s16 + ok, notCode},
      {"kestrun-pair:1", notCode},
      // A malformed query comes before any field check.
      {"kestrun-pair:1?k=%zz", parseErr("k=%zz")},
      {"kestrun-pair:1?p=x;y&k=AQID&" + s16, parseErr("p=x;y&k=AQID&" + s16)},
      {"kestrun-pair:1?n=%4", parseErr("n=%4")},
      {"kestrun-pair:1?", noKey},
      {"kestrun-pair:1?" + s16 + ok, noKey},
      {"kestrun-pair:1?k=&" + s16 + ok, noKey},
      {"kestrun-pair:1?k=AQI%3D&" + s16 + ok, noKey},  // padded
      {"kestrun-pair:1?k=A%2BI&" + s16 + ok, noKey},   // "+" is not base64url
      {"kestrun-pair:1?k=A", noKey},                    // missing secret too
      {"kestrun-pair:1?k=AQID" + ok, noSecret},
      {"kestrun-pair:1?k=AQID&s=AAECAwQFBgcICQoLDA0O" + ok, noSecret},      // 15 bytes
      {"kestrun-pair:1?k=AQID&s=AAECAwQFBgcICQoLDA0ODxA" + ok, noSecret},   // 17 bytes
      {"kestrun-pair:1?k=AQID&s=AAECAwQFBgcICQoLDA0ODw==" + ok, noSecret},  // padded
      {"kestrun-pair:1?k=AQID&s=AAECAwQFBgcICQoLDA0ODw%3D%3D" + ok, noSecret},
      {"kestrun-pair:1?k=AQID&s=AAECAwQFBgcICQoLDA0OD+" + ok, noSecret},
      {"kestrun-pair:1?k=AQID&" + s16, incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=rdp", incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=rdp&r=", incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=RDP&r=x", incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=Vnc&r=x", incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=ssh&r=x", incomplete},
      {"kestrun-pair:1?k=AQID&" + s16 + "&p=ssh&p=rdp&r=x", incomplete},
  };
  for (const auto& c : cases) {
    auto got = ParseURI(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::pairing
