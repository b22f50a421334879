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
  // An empty host or port is accepted, with or without brackets. Stray brackets are refused
  // wherever they stand, even after the port.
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
    // Must stop on a mismatch, since an unexpectedly empty result would be dereferenced below.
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
  // The length limit applies before the value: 00080 is read as 80, but 000080 is refused for its
  // six characters. Signs and blanks are not skipped.
  for (const Case& c : {
           Case{"0", 0}, Case{"80", 80}, Case{"65535", 65535}, Case{"00080", 80},
           Case{"65536", std::nullopt}, Case{"99999", std::nullopt}, Case{"000080", std::nullopt},
           Case{"", std::nullopt}, Case{"8x", std::nullopt}, Case{"-1", std::nullopt}, Case{"+80", std::nullopt},
           Case{" 80", std::nullopt},
       }) {
    EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
  }
}

TEST(HostPort, ParseListenAddress) {
  const ListenSyntax plain{"listen address", "missing port", "bad port"};
  const ListenSyntax withUnix{"listen tcp", "missing port in address", "invalid port", true};
  struct Case {
    const ListenSyntax* syntax;
    std::string in;
    std::string endpoint;  // "" when the result is a socket path or an error
    std::string path;
    std::string err;
  };
  const std::string longPath = "/" + std::string(107, 'a');
  for (const Case& c : {
           Case{&plain, "127.0.0.1:0", "127.0.0.1:0", "", ""},
           Case{&plain, ":8080", "0.0.0.0:8080", "", ""},
           Case{&plain, "localhost:80", "127.0.0.1:80", "", ""},
           Case{&plain, "[::1]:443", "[::1]:443", "", ""},
           Case{&plain, "nowhere", "", "", "listen address \"nowhere\": missing port"},
           Case{&plain, "1.2.3.4:70000", "", "", "listen address \"1.2.3.4:70000\": bad port"},
           Case{&plain, "example.invalid:80", "", "", "listen address \"example.invalid:80\": not an IP address"},
           Case{&plain, "unix:/tmp/s", "", "", "listen address \"unix:/tmp/s\": bad port"},
           Case{&withUnix, "nowhere", "", "", "listen tcp \"nowhere\": missing port in address"},
           Case{&withUnix, "h:x", "", "", "listen tcp \"h:x\": invalid port"},
           Case{&withUnix, "unix:/run/a/../b.sock", "", "/run/b.sock", ""},
           Case{&withUnix, "unix:", "", "", "listen unix: missing path"},
           Case{&withUnix, "unix:" + longPath, "", "", "listen unix " + longPath + ": path longer than 107 bytes"},
       }) {
    auto r = ParseListenAddress(c.in, *c.syntax);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    if (c.endpoint.empty()) {
      EXPECT_FALSE(r->tcp) << c.in;
      EXPECT_EQ(r->socketPath, c.path);
    } else {
      ASSERT_TRUE(r->tcp) << c.in;
      EXPECT_EQ(JoinHostPort(r->tcp->address().to_string(), std::to_string(r->tcp->port())), c.endpoint);
    }
  }
}

}  // namespace
}  // namespace kestrun::base
