#include "transport/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

namespace kestrun::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One handshake against a proxy that answers `answer` to whatever comes
// first, then holds the connection open (or closes it); the handshake's error text ("" on success) and,
// for CONNECT, the request head the proxy read.
struct Handshake {
  std::string error;
  std::string request;
};

Handshake AgainstCannedProxy(Proxy p, const std::string& answer, bool thenClose = false) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  p.host = "127.0.0.1";
  p.port = std::to_string(acceptor.local_endpoint().port());
  Handshake out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        std::string got;
        if (p.kind == ProxyKind::http) {
          co_await asio::async_read_until(peer, asio::dynamic_buffer(got), "\r\n\r\n",
                                          asio::as_tuple(asio::use_awaitable));
        } else {
          char first[3];
          co_await asio::async_read(peer, asio::buffer(first, 3), asio::as_tuple(asio::use_awaitable));
        }
        out.request = got;
        co_await asio::async_write(peer, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        if (thenClose) co_return;
        // Held open until the client is done with it.
        char rest[512];
        for (;;) {
          auto [ec, n] = co_await peer.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        base::Error err = co_await ProxyHandshake(sock, p, "relay.example", "443");
        out.error = err ? err.Message() : "";
        sock.close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(ProxyHandshake, ChecksTheProxysAnswer) {
  Proxy http{ProxyKind::http};
  Proxy httpCreds{ProxyKind::http, "", "", "u", "p:w"};
  Proxy socks{ProxyKind::socks5h};
  Proxy socksCreds{ProxyKind::socks5h, "", "", "user", "pw"};
  const std::string ok4("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  struct Case {
    const char* name;
    Proxy proxy;
    std::string answer;
    std::string error;  // after "proxy 127.0.0.1:PORT "; "" for success
    bool thenClose = false;
  };
  const Case cases[] = {
      {"CONNECT accepted", http, "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"CONNECT refused", http, "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "answered 403 Forbidden"},
      {"CONNECT header over the bound", http, "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       "answered with a header over 16 KiB"},
      {"not HTTP", http, "SSH-2.0-OpenSSH\r\n\r\n", "answered with no HTTP: bad version"},
      {"bytes after the answer", http, "HTTP/1.1 200 OK\r\n\r\nhello", "sent data after its answer"},
      {"SOCKS5 accepted", socks, std::string("\x05\x00", 2) + ok4, ""},
      {"SOCKS5 accepted after the password", socksCreds, std::string("\x05\x02\x01\x00", 4) + ok4, ""},
      {"SOCKS5 bound to a name", socks, std::string("\x05\x00\x05\x00\x00\x03\x04host\x01\xbb", 13), ""},
      {"SOCKS4 answer", socks, std::string("\x04\x5a", 2), "answered with no SOCKS5 (version 4)"},
      {"no acceptable method", socks, std::string("\x05\xff", 2), "accepts none of our authentication methods"},
      {"a method not offered", socks, std::string("\x05\x02", 2), "chose an authentication method not offered (2)"},
      {"password refused", socksCreds, std::string("\x05\x02\x01\x01", 4), "refused the user name and password"},
      {"connection refused", socks, std::string("\x05\x00\x05\x05\x00\x01", 6), "answered 5 (connection refused)"},
      {"reserved byte set", socks, std::string("\x05\x00\x05\x00\x01\x01", 6), "answered with a reserved byte of 1"},
      {"unknown address type", socks, std::string("\x05\x00\x05\x00\x00\x07", 6),
       "answered with an unknown address type 7"},
      {"cut short in the address", socks, std::string("\x05\x00\x05\x00\x00\x01\x7f", 7), "closed the connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = AgainstCannedProxy(c.proxy, c.answer, c.thenClose);
    if (c.error.empty()) {
      EXPECT_EQ(h.error, "");
    } else {
      EXPECT_NE(h.error.find(" " + c.error), std::string::npos) << h.error;
      EXPECT_EQ(h.error.rfind("proxy 127.0.0.1:", 0), 0u) << h.error;
    }
  }
  // The CONNECT request names the relay, with the credentials as Basic.
  auto h = AgainstCannedProxy(httpCreds, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.request.rfind("CONNECT relay.example:443 HTTP/1.1\r\n", 0), 0u) << h.request;
  EXPECT_NE(h.request.find("Proxy-Authorization: Basic dTpwOnc=\r\n"), std::string::npos) << h.request;
}

}  // namespace
}  // namespace kestrun::transport
