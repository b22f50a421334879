/*
 * Tests the pairing code in both directions. Invite::URI is held against literal texts, ParseURI
 * against hand-written ones, and round trips join the two. The literals matter because a mistake
 * shared by writer and reader would cancel out in a round trip. Many cases keep the key bytes 1,
 * 2, 3 (AQID) and the secret bytes 0 to 15 fixed and vary one other field, so a failure points at
 * that field.
 */
#include "pairing/invite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"

namespace kestrun::pairing {
namespace {

// Counts up from `start`; the cast wraps past 255. seq(91, 0xa0) gives 160 to 250, seq(16, 200)
// gives 200 to 215.
base::Bytes seq(int n, int start = 0) {
  base::Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(start + i));
  return b;
}

TEST(Invite, ParseGivesBackWhatURIEncoded) {
  const base::Bytes key = seq(91, 0xa0);  // as long as a P-256 SPKI
  // The names hold the form's own syntax. "%41+%2B&&==" has to come back as that text, not as
  // "A++&&==", which works because URI writes its "%" as "%25".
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
    // The order is relay, key, secret, name, proto. The secret needs 16 bytes, or ParseURI refuses
    // it.
    Invite inv{c.relay, key, seq(16, 200), c.name, c.proto};
    std::string uri = inv.URI();
    auto got = ParseURI(uri);
    ASSERT_TRUE(got.ok()) << uri << ": " << got.error().Message();
    EXPECT_EQ(*got, inv) << uri;
  }
}

TEST(Invite, URIText) {
  // The empty name still yields "n=", and the blank in the relay becomes "+". Bytes 1, 2, 3 split
  // into the 6-bit groups 0, 16, 8, 3, hence AQID.
  Invite inv{"wss://r.example:443/x y", {1, 2, 3}, seq(16), "", "vnc"};
  EXPECT_EQ(inv.URI(),
            "kestrun-pair:1?k=AQID&n=&p=vnc&r=wss%3A%2F%2Fr.example%3A443%2Fx+y"
            "&s=AAECAwQFBgcICQoLDA0ODw");
  inv.Name = "Tom & Jerry ~._-";
  EXPECT_EQ(inv.URI(),
            "kestrun-pair:1?k=AQID&n=Tom+%26+Jerry+~._-&p=vnc&r=wss%3A%2F%2Fr.example%3A443%2Fx+y"
            "&s=AAECAwQFBgcICQoLDA0ODw");
}

// Each value is escaped as a form value: ASCII letters, digits and "-_.~"
// as they are, a blank as "+", every other byte as "%XX" in upper case.
TEST(Invite, URIEscapesValuesAsAForm) {
  const std::string head = "kestrun-pair:1?k=AQID&n=";
  const std::string tail = "&p=rdp&r=r&s=AAECAwQFBgcICQoLDA0ODw";
  // The row with a NUL byte passes its length, 3, since a string built from the bare literal would
  // end at the NUL.
  const struct {
    std::string name, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b&c=d/\u00e9~-_.+%", "a+b%26c%3Dd%2F%C3%A9~-_.%2B%25"},
      {"!*'();:@$,/?#[]", "%21%2A%27%28%29%3B%3A%40%24%2C%2F%3F%23%5B%5D"},
      {"\t\r\n\"<>\\^`{|}\x7f", "%09%0D%0A%22%3C%3E%5C%5E%60%7B%7C%7D%7F"},
      {std::string("\x00\x80\xff", 3), "%00%80%FF"},
      {"\u65e5\u672c", "%E6%97%A5%E6%9C%AC"},
      {"  ", "++"},
  };
  for (const auto& c : cases) {
    Invite inv{"r", {1, 2, 3}, seq(16), c.name, "rdp"};
    EXPECT_EQ(inv.URI(), head + c.want + tail) << c.name;
  }
  // Every byte, against the rule above.
  std::string all, want;
  for (int i = 0; i < 256; ++i) {
    const char b = static_cast<char>(i);
    all += b;
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' ||
        b == '~') {
      want += b;
    } else if (b == ' ') {
      want += '+';
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The digits come from `i`, not `b`: where char is signed, `b` is negative from 128 up and
      // would give a bad index. For i = 233 this appends "%E9".
      want += {'%', kHex[i >> 4], kHex[i & 15]};
    }
  }
  // URI writes the proto unchecked, so it can hold all 256 bytes here. ParseURI accepts just "rdp"
  // and "vnc", so the way back below uses "vnc".
  Invite inv{all, {1, 2, 3}, seq(16), all, all};
  EXPECT_EQ(inv.URI(), "kestrun-pair:1?k=AQID&n=" + want + "&p=" + want + "&r=" + want + "&s=AAECAwQFBgcICQoLDA0ODw");
  auto back = ParseURI(Invite{all, {1, 2, 3}, seq(16), all, "vnc"}.URI());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Name, all);
  EXPECT_EQ(back->Relay, all);
}

// How the query is read: pairs at "&", key and value at the first "=", "+"
// a blank, escapes decoded in keys and values, bytes that need no escaping
// in a form (or that a hand-pasted code holds anyway) taken as they are.
TEST(Invite, ParseReadsTheQueryAsAForm) {
  const std::string rest = "k=AQID&s=AAECAwQFBgcICQoLDA0ODw&p=rdp&r=r";
  // In "&&=v&n=v&" the empty pairs are skipped and "=v" is a pair with an empty key. "n+" decodes
  // to "n" and a blank, a different key from "n". The NUL literals are split before "b" because
  // "\x00b" would read as one escape.
  const struct {
    std::string query, name;
  } cases[] = {
      {"n=a+b%20c%2b", "a b c+"},
      {"n=%e2%98%BA", "\u263a"},
      {"n=x=y", "x=y"},
      {"n", ""},
      {"n=", ""},
      {"&&=v&n=v&", "v"},
      {"%6E=escaped+key", "escaped key"},
      {"n+=not+n&n=n", "n"},
      {"n=Zo\u00eb's B\u00fcro \"#1\" <a|b> {x} [y] ^`\\", "Zo\u00eb's B\u00fcro \"#1\" <a|b> {x} [y] ^`\\"},
      {"n=/?:@!$'()*,", "/?:@!$'()*,"},
      {std::string("n=a\x00" "b\x7f\x80\xff", 9), std::string("a\x00" "b\x7f\x80\xff", 7)},
      {"n=%00%7F", std::string("\x00\x7f", 2)},
  };
  for (const auto& c : cases) {
    const std::string text = "kestrun-pair:1?" + rest + "&" + c.query;
    auto got = ParseURI(text);
    ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.name) << c.query;
  }
  // Escapes in the other fields too.
  auto got = ParseURI("kestrun-pair:1?k=AQ%49D&s=AAECAwQFBgcICQoLDA0OD%77&p=%76nc&r=wss%3A%2F%2Fa+b");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // %49 is "I", %77 is "w" and %76 is "v", so the fields read AQID, the usual secret and vnc. The
  // absent n gives an empty name.
  EXPECT_EQ(*got, (Invite{"wss://a b", {1, 2, 3}, seq(16), "", "vnc"}));
}

// Were the last value to count, p would be "ssh" and the parse would fail.
TEST(Invite, ParseTakesFirstValueAndIgnoresOtherKeys) {
  auto got = ParseURI("kestrun-pair:1?x=1&p=rdp&p=ssh&r=ws%3A%2F%2Fa&r=b&s=AAECAwQFBgcICQoLDA0ODw&k=AQID");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Invite{"ws://a", {1, 2, 3}, seq(16), "", "rdp"}));
}

TEST(Invite, ParseErrors) {
  const std::string s16 = "s=AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  const std::string ok = "&p=rdp&r=wss%3A%2F%2Fr";
  // The messages are repeated here because the error constants are local to invite.cpp; a change
  // of wording has to be made in both places.
  const std::string notCode = "not a Kestrun pairing code";
  const std::string noKey = "pairing code has no valid key";
  const std::string noSecret = "pairing code has no valid secret";
  const std::string incomplete = "pairing code is incomplete";
  const std::string semicolon = "invalid semicolon separator in query";
  // Rows follow ParseURI's order of checks: prefix, query, key, secret, then relay and proto. A
  // bad escape is quoted from its "%" for at most three bytes, so "%%41" reports "%%4", while
  // "%41%G1" passes over the valid %41. "%3B" alone would be accepted, as the ";" check looks at
  // the text before its escapes are decoded.
  const struct {
    std::string text, want;
  } cases[] = {
      {"", notCode},
      {"Kestrun-pair:1?k=AQID&" + s16 + ok, notCode},
      {"KESTRUN-PAIR:1?k=AQID&" + s16 + ok, notCode},
      {"kestrun-pair:2?k=AQID&" + s16 + ok, notCode},
      {"kestrun-pair:1", notCode},
      // A malformed query comes before any field check.
      {"kestrun-pair:1?k=%zz", "invalid URL escape \"%zz\""},
      {"kestrun-pair:1?p=x;y&k=AQID&" + s16, semicolon},
      {"kestrun-pair:1?n=%4", "invalid URL escape \"%4\""},
      {"kestrun-pair:1?k=AQID&" + s16 + ok + "&n=%", "invalid URL escape \"%\""},
      {"kestrun-pair:1?k%2=v&" + s16 + ok, "invalid URL escape \"%2\""},
      {"kestrun-pair:1?n=%\u00e9", "invalid URL escape \"%\u00e9\""},
      {"kestrun-pair:1?n=%%41", "invalid URL escape \"%%4\""},
      {"kestrun-pair:1?n=%41%G1", "invalid URL escape \"%G1\""},
      {"kestrun-pair:1?n=%zz=%yy", "invalid URL escape \"%zz\""},
      {"kestrun-pair:1?%zz=%yy", "invalid URL escape \"%zz\""},
      {"kestrun-pair:1?k=AQID&" + s16 + ok + "&n=a;b", semicolon},
      {"kestrun-pair:1?n=%3B;", semicolon},
      // The first pair at fault decides; within a pair, a ";" comes first.
      {"kestrun-pair:1?n=%zz&p=x;y", "invalid URL escape \"%zz\""},
      {"kestrun-pair:1?p=x;y&n=%zz", semicolon},
      {"kestrun-pair:1?n=%zz;", semicolon},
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
    // Stops the test here, since error() is read next and needs a failed result.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::pairing
