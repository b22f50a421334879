#include "transport/relay_dial.hpp"

#include <gtest/gtest.h>

#include "testing/link.hpp"
#include "testing/net.hpp"

namespace kestrun::transport {
namespace {

using namespace testing;

TEST(RelayDial, RelayTargetJoinsBaseAndPath) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  };
  const std::string p = "/v1/agent/x";
  for (const Case& c : {
           Case{"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", p},
           Case{"ws://127.0.0.1:8080/", false, "127.0.0.1", "8080", "127.0.0.1:8080", p},
           Case{"ws://127.0.0.1:8080///", false, "127.0.0.1", "8080", "127.0.0.1:8080", p},
           Case{"http://relay.test", false, "relay.test", "80", "relay.test", p},
           Case{"wss://relay.test/base/", true, "relay.test", "443", "relay.test", "/base" + p},
           Case{"HTTPS://relay.test:8443", true, "relay.test", "8443", "relay.test:8443", p},
           Case{"ws://[::1]:9000/", false, "::1", "9000", "[::1]:9000", p},
           // User information never reaches the Host header.
           Case{"ws://ann@relay.test:81/base", false, "relay.test", "81", "relay.test:81", "/base" + p},
       }) {
    auto t = relayTarget(c.url, p);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  for (std::string bad :
       {"ftp://relay.test", "relay.test:80", "ws://", "ws://:80", "ws://h:8x", "ws://h:65536",
        "ws://relay%0d%0aX-Injected%3a%201.test", "ws://re lay.test", "ws://[v1.x]:80", "ws:relay.test"}) {
    EXPECT_FALSE(relayTarget(bad, p).ok()) << bad;
  }
}

TEST(RelayDial, ControlMessages) {
  EXPECT_EQ(encodeControl({.Type = "eof"}), R"({"type":"eof"})");
  EXPECT_EQ(encodeControl({.Type = "reject", .Session = "s1", .Reason = "nothing is listening on 127.0.0.1:5900"}),
            R"({"type":"reject","session":"s1","reason":"nothing is listening on 127.0.0.1:5900"})");
  EXPECT_EQ(encodeControl({.Type = "open", .Session = "s", .Mode = "pair", .Reason = ""}),
            R"({"type":"open","session":"s","mode":"pair"})");

  struct Case {
    std::string text;
    std::optional<control> want;
  };
  for (const Case& c : {
           Case{R"({"type":"open","session":"s1","mode":"pair"})", control{"open", "s1", "pair", ""}},
           Case{R"({"TYPE":"open","Session":"s1","extra":[1,2]})", control{"open", "s1", "", ""}},
           Case{R"({"type":"open","session":5})", std::nullopt},
           Case{R"({"type":null})", control{}},
           Case{R"(["open"])", std::nullopt},
           Case{"hello", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(decodeControl(c.text), c.want) << c.text;
  }
}

TEST(RelayDial, DescribeNamesTheRelaysClose) {
  base::Error withReason(std::make_shared<CloseError>(4001, "agent replaced"));
  base::Error bare(std::make_shared<CloseError>(1000, ""));
  EXPECT_EQ(describe(withReason).Message(), "relay closed the connection: agent replaced (4001)");
  EXPECT_EQ(describe(base::Wrap(bare, "read")).Message(), "relay closed the connection (1000)");
  EXPECT_NE(describe(bare).As<CloseError>(), nullptr);
  base::Error other = base::NewError("boom");
  EXPECT_EQ(describe(other), other);
  EXPECT_FALSE(describe(base::Error{}));
}

TEST(RelayDial, RefusalCarriesStatusReasonAndRelayTime) {
  // 784111777 s after the epoch is Sun, 06 Nov 1994 08:49:37 GMT.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  const std::chrono::system_clock::time_point zero{};
  struct Case {
    unsigned status;
    std::string body;
    std::string date;  // "" for none
    std::string text;
    std::string reason;
    std::chrono::system_clock::time_point time;
  };
  const std::string path = "/v1/agent/x";
  for (const Case& c : {
           Case{401, " \n unauthorized: clock skew\t\n", "Sun, 06 Nov 1994 08:49:37 GMT",
                "relay refused /v1/agent/x: 401 Unauthorized unauthorized: clock skew", "unauthorized: clock skew", t0},
           Case{401, "x", "Sunday, 06-Nov-94 08:49:37 GMT", "", "x", t0},
           Case{401, "x", "Sun Nov  6 08:49:37 1994", "", "x", t0},
           Case{401, "x", "yesterday", "", "x", zero},
           Case{403, "", "", "relay refused /v1/agent/x: 403 Forbidden ", "", zero},
           Case{404, std::string(150, 'a') + std::string(150, 'b'), "", "",
                std::string(150, 'a') + std::string(50, 'b'), zero},
       }) {
    WsListener l([&](const UpgradeRequest&) {
      UpgradeAnswer a;
      a.status = c.status;
      a.body = c.body;
      if (!c.date.empty()) a.headers = {{"Date", c.date}};
      return a;
    });
    auto r = Await(dialRelay(l.url(), path, "KestrunAgent x"));
    ASSERT_FALSE(r.ok());
    const auto* re = r.error().As<RefusedError>();
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Path, path);
    EXPECT_EQ(re->Reason, c.reason);
    EXPECT_EQ(re->RelayTime, c.time) << c.date;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

TEST(RelayDial, OpenConnectionSendsAuthorizationAndLimitsMessages) {
  WsListener l;
  auto r = Await(dialRelay(l.url() + "/", "/v1/agent/x", "KestrunAgent abc"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = l.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/agent/x");
  EXPECT_EQ(reqs[0].Header("Authorization"), "KestrunAgent abc");

  WsConnPtr relay = l.Next();
  ASSERT_NE(relay, nullptr);
  auto send = [&](std::size_t n) { return Await(relay->Write(MsgKind::binary, asio::buffer(std::string(n, 'm')))); };
  std::string got;
  ASSERT_FALSE(send(Timings{}.readLimit));
  auto ok = Await((*r)->Read(got, Timings{}.readLimit));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(got.size(), Timings{}.readLimit);
  ASSERT_FALSE(send(Timings{}.readLimit + 1));
  auto big = Await((*r)->Read(got, 2 * Timings{}.readLimit));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrMessageTooBig)) << big.error().Message();
}

TEST(RelayDial, OtherFailuresComeBackAsTheyAre) {
  auto r = Await(dialRelay("ftp://127.0.0.1:1", "/v1/agent/x", ""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<RefusedError>(), nullptr);

  // Nothing listens on a port held by this process (so no parallel test can
  // take it).
  const auto port = kestrun::testing::DeadPort();
  auto refused = Await(dialRelay("ws://127.0.0.1:" + std::to_string(port), "/", ""));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().As<RefusedError>(), nullptr);
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused)) << refused.error().Message();
}

}  // namespace
}  // namespace kestrun::transport
