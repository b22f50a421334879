// Outbound proxies for relay dials: which proxy a dial takes (from the
// standard environment variables and NO_PROXY), and the handshake that
// turns a TCP connection to the proxy into a tunnel to the relay (HTTP
// CONNECT, SOCKS5).
//
//   https_proxy, HTTPS_PROXY   wss relays
//   http_proxy,  HTTP_PROXY    ws relays
//   all_proxy,   ALL_PROXY     both, where the scheme's own variable is unset
//   no_proxy,    NO_PROXY      hosts that are dialled directly
// The lower-case form wins where both are set; an empty value counts as
// unset. A proxy URL is http://[USER:PASSWORD@]HOST[:PORT] (port 80 by
// default; "HOST:PORT" alone is read as http), socks5://… or socks5h://…
// (port 1080 by default): socks5 resolves the relay's name here and sends
// the address, socks5h sends the name for the proxy to resolve.
//
// Credentials are kept apart from everything that is shown: no text made
// here (Display, errors) carries them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kestrun::transport {

enum class ProxyKind { http, socks5, socks5h };

struct Proxy {
  ProxyKind kind = ProxyKind::http;
  std::string host{};      // name or IP address, without brackets
  std::string port{};      // decimal, 1..65535
  std::string user{};      // percent-decoded; empty when the URL has none
  std::string password{};  // percent-decoded
  std::string from{};      // the variable the URL came from ("HTTPS_PROXY")

  bool hasCredentials() const { return !user.empty() || !password.empty(); }
  // "host:port" ("[v6]:port").
  std::string Address() const;
  // "scheme://host:port", without the credentials.
  std::string Display() const;
};

// A proxy URL as the variable `var` holds it. Refused: a text that is not
// a URL, an unknown scheme, no host, a port out of range, SOCKS
// credentials longer than 255 bytes. The error names `var` and never
// repeats the credentials.
base::Result<Proxy> ParseProxyURL(std::string_view var, std::string_view url);

// True when NO_PROXY's value `noProxy` sends `host` (a name or an IP
// address, without brackets) past the proxy: "*", the host itself, or a
// domain it lies in ("example.com" and ".example.com" both take
// "relay.example.com"). IP addresses match by value ("::1" and
// "0:0:0:0:0:0:0:1"). Letter case and a trailing dot do not count.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxies of a process.
struct ProxySettings {
  std::optional<Proxy> ws;   // for ws:// relays
  std::optional<Proxy> wss;  // for wss:// relays
  std::string noProxy;       // NO_PROXY's value
  // The proxy a dial to `host` takes; nullptr for a direct dial.
  const Proxy* For(bool tls, std::string_view host) const;
};

// A variable's value; nothing when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The settings the variables read through `getenv` give, or the error of
// the first unusable proxy URL among those that would be used.
base::Result<ProxySettings> ProxySettingsFrom(const Getenv& getenv);
// ProxySettingsFrom the process's environment.
base::Result<ProxySettings> ProxySettingsFromEnvironment();

// The settings every relay dial of this process follows; none until set.
// UseProxies is meant for a program's start, before any dial.
void UseProxies(ProxySettings s);
const ProxySettings& Proxies();

// Over `sock`, connected to `p`: asks the proxy for a tunnel to
// host:port (`host` a name or an IP address without brackets). Errors read
// "proxy ADDRESS answered 407 Proxy Authentication Required", "proxy
// ADDRESS refused the user name and password" and the like. The CONNECT
// answer's header is read up to proxyAnswerLimit bytes. Not bounded in
// time itself: the caller closes the socket to end it.
boost::asio::awaitable<base::Error> ProxyHandshake(boost::asio::ip::tcp::socket& sock, const Proxy& p,
                                                   std::string host, std::string port);

inline constexpr std::size_t proxyAnswerLimit = 16 * 1024;

}  // namespace kestrun::transport
