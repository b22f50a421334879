#include "transport/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrun::transport {
namespace {

TEST(NoProxy, MatchesNamesSuffixesAddressesAndStar) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"", "relay.example.com", false},
      {"*", "relay.example.com", true},
      {"*", "127.0.0.1", true},
      {"relay.example.com", "relay.example.com", true},
      {"relay.example.com", "other.example.com", false},
      {"example.com", "relay.example.com", true},
      {".example.com", "relay.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"ample.com", "example.com", false},
      {"EXAMPLE.com.", "Relay.Example.COM", true},
      {"other.org, example.com ,x", "relay.example.com", true},
      {"other.org,,x", "relay.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"[::1]", "::1", true},
      // An address entry is not a name suffix, nor a name one of an address.
      {"0.0.1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      // Loopback goes through the proxy unless it is listed.
      {"example.com", "localhost", false},
      {"*.example.com", "relay.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.bypass) << '"' << c.noProxy << "\" for " << c.host;
  }
}

TEST(ProxySettings, TakeTheSchemesVariableThenAllProxyLowerCaseFirst) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* ws;   // Display and variable of the ws proxy, "" for none
    const char* wss;  // ... of the wss proxy
  };
  const Case cases[] = {
      {"nothing set", {}, "", ""},
      {"https only", {{"HTTPS_PROXY", "http://p:3128"}}, "", "http://p:3128 HTTPS_PROXY"},
      {"http only", {{"HTTP_PROXY", "p:8080"}}, "http://p:8080 HTTP_PROXY", ""},
      {"all for both", {{"ALL_PROXY", "socks5h://s"}}, "socks5h://s:1080 ALL_PROXY", "socks5h://s:1080 ALL_PROXY"},
      {"own variable before all",
       {{"all_proxy", "socks5://s:1"}, {"HTTPS_PROXY", "http://h:2"}},
       "socks5://s:1 all_proxy",
       "http://h:2 HTTPS_PROXY"},
      {"lower case wins", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "", "http://low:1 https_proxy"},
      {"empty counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}}, "", "http://up:2 HTTPS_PROXY"},
      {"default ports and IPv6", {{"http_proxy", "http://[::1]"}}, "http://[::1]:80 http_proxy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ProxySettingsFrom([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto shown = [](const std::optional<Proxy>& p) { return p ? p->Display() + " " + p->from : std::string(); };
    EXPECT_EQ(shown(s->ws), c.ws);
    EXPECT_EQ(shown(s->wss), c.wss);
  }
}

TEST(ProxySettings, NoProxyKeepsTheDialDirect) {
  auto s = ProxySettingsFrom([](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "ALL_PROXY") return "http://proxy:3128";
    if (std::string(n) == "no_proxy") return "internal.example";
    return std::nullopt;
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->For(true, "relay.internal.example"), nullptr);
  ASSERT_NE(s->For(false, "relay.example.com"), nullptr);
  EXPECT_EQ(s->For(false, "relay.example.com")->host, "proxy");
}

TEST(ProxyURL, CredentialsAreDecodedAndNeverShown) {
  auto p = ParseProxyURL("HTTPS_PROXY", "http://us%40er:p%3Ass@proxy.example:3128/");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->user, "us@er");
  EXPECT_EQ(p->password, "p:ss");
  EXPECT_EQ(p->Display(), "http://proxy.example:3128");
  EXPECT_EQ(p->Address(), "proxy.example:3128");
}

TEST(ProxyURL, RefusesUnusableURLsNamingTheVariable) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://u:secret@proxy:21", "ALL_PROXY: unusable proxy URL: unsupported scheme \"ftp\" (http, socks5 and socks5h are)"},
      {"https://proxy:443", "ALL_PROXY: unusable proxy URL: unsupported scheme \"https\" (http, socks5 and socks5h are)"},
      {"socks5://", "ALL_PROXY: unusable proxy URL: no host"},
      {"http://u:secret@:3128", "ALL_PROXY: unusable proxy URL: no host"},
      {"http://u:secret@proxy:65536", "ALL_PROXY: unusable proxy URL: port \"65536\" out of range (1 to 65535)"},
      {"http://proxy:0", "ALL_PROXY: unusable proxy URL: port \"0\" out of range (1 to 65535)"},
      {"http://proxy:", "ALL_PROXY: unusable proxy URL: empty port"},
      {"http://proxy:31x8", "ALL_PROXY: unusable proxy URL: bad port or path"},
      {"http://u:se cret@proxy", "ALL_PROXY: unusable proxy URL: not a URL"},
      {"socks5://u@proxy", "ALL_PROXY: unusable proxy URL: a SOCKS5 user name and password are both needed (1 to 255 bytes each)"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyURL("ALL_PROXY", c.url);
    ASSERT_FALSE(p.ok()) << c.url;
    EXPECT_EQ(p.error().Message(), c.error) << c.url;
    EXPECT_EQ(p.error().Message().find("secret"), std::string::npos);
  }
  // Through the settings, only a variable that is used is checked.
  auto s = ProxySettingsFrom([](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "HTTP_PROXY") return "gopher://x";
    return std::nullopt;
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "HTTP_PROXY: unusable proxy URL: unsupported scheme \"gopher\" (http, socks5 and socks5h are)");
}

}  // namespace
}  // namespace kestrun::transport
