#include "base/hostport.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace kestrun::base {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  for (const Case& c : {
           Case{"127.0.0.1:5900", true, "127.0.0.1", "5900"},
           Case{"localhost:0", true, "localhost", "0"},
           Case{"[::1]:3389", true, "::1", "3389"},
           Case{"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
           Case{":8080", true, "", "8080"},
           Case{"host:", true, "host", ""},
           Case{"[]:1", true, "", "1"},
           Case{"host", false, "", ""},
           Case{"::1:80", false, "", ""},      // a v6 literal needs its brackets
           Case{"[::1]80", false, "", ""},
           Case{"[::1]:80]", false, "", ""},
           Case{"x[y]:80", false, "", ""},
           Case{"[[::1]]:80", false, "", ""},
           Case{"[::1", false, "", ""},
       }) {
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(HostPort, JoinIsTheInverseOfSplit) {
  for (const auto& [host, port, want] : {std::tuple{"127.0.0.1", "5900", "127.0.0.1:5900"},
                                         std::tuple{"::1", "3389", "[::1]:3389"},
                                         std::tuple{"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
                                         std::tuple{"relay.test", "443", "relay.test:443"},
                                         std::tuple{"", "8080", ":8080"}}) {
    EXPECT_EQ(JoinHostPort(host, port), want);
    auto back = SplitHostPort(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, port);
  }
}

TEST(HostPort, ParsePort) {
  struct Case {
    std::string in;
    std::optional<unsigned short> want;
  };
  for (const Case& c : {
           Case{"0", 0}, Case{"80", 80}, Case{"65535", 65535}, Case{"00080", 80},
           Case{"65536", std::nullopt}, Case{"99999", std::nullopt}, Case{"000080", std::nullopt},
           Case{"", std::nullopt}, Case{"8x", std::nullopt}, Case{"-1", std::nullopt}, Case{"+80", std::nullopt},
           Case{" 80", std::nullopt},
       }) {
    EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestrun::base
