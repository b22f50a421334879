/*
 * Turns proxy variables of the environment into settings, picks the proxy for a host, and asks
 * that proxy, over an already connected socket, to open a tunnel. ParseProxyURL checks a URL up
 * front, and the handshakes rely on its limits, such as credentials that fit SOCKS5's one-byte
 * lengths. ProxySettings::For applies the NO_PROXY list, and ProxyHandshake then runs Connect or
 * Socks by the proxy's kind. After a handshake without error the next byte on the socket must
 * belong to the tunnel, so both take care over where the proxy's answer ends. The process-wide
 * settings are one static object without a lock.
 */
#include "transport/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "base/hostport.hpp"

namespace kestrun::transport {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What of a proxy's answer goes into an error: its reason phrase, cut here.
constexpr std::size_t reasonLimit = 100;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A host as NO_PROXY compares it: lower case, without brackets or a
// trailing dot.
std::string Canonical(std::string_view h) {
  h = base::TrimSpace(h);
  // Brackets go so that "[::1]" can be parsed as an address; "Example.COM." becomes "example.com".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return Lower(h);
}

// Nothing for a text that is not an IP address, which is how callers tell names from addresses.
// The error-code overload keeps make_address from throwing on names.
std::optional<asio::ip::address> AsAddress(const std::string& h) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return std::nullopt;
  return a;
}

// Printable ASCII of an outside text, for an error line.
std::string Printable(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, std::min(s.size(), reasonLimit))) {
    auto c = static_cast<unsigned char>(ch);
    // Control characters and bytes beyond ASCII become one '?' apiece, so a proxy's answer cannot
    // break up the error line.
    out.push_back(c >= 0x20 && c < 0x7f ? ch : '?');
  }
  return out;
}

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun and a closing NUL, which the + 1
  // makes room for. Five bytes need 4 * 2 + 1 = 9; it returns 8, and the resize cuts the NUL off.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The value of the first set, non-empty variable of `names`, and its name.
std::optional<std::pair<std::string, std::string>> FirstSet(const Getenv& getenv,
                                                             std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = getenv(n);
    // A variable holding nothing but spaces counts as unset, so the next name gets its turn. The
    // value is returned untrimmed, together with the name it came from, which error messages use.
    if (v && !base::TrimSpace(*v).empty()) return std::pair<std::string, std::string>{n, std::string(*v)};
  }
  return std::nullopt;
}

// Errors name the proxy by Address(), which is host and port without the credentials.
base::Error Failed(const Proxy& p, std::string what) { return base::NewError("proxy " + p.Address() + " " + what); }

base::Error IOFailed(const Proxy& p, boost::system::error_code ec) {
  return base::FromCode(ec, "proxy " + p.Address() + ": " + ec.message());
}

// Asks an HTTP proxy for a tunnel with CONNECT, the target as "host:port" in both the request line
// and the Host field. Any 2xx status opens the tunnel; the rest, a 1xx included, is a failure with
// the status in its text.
asio::awaitable<base::Error> Connect(tcp::socket& sock, const Proxy& p, const std::string& host,
                                     const std::string& port) {
  const std::string authority = base::JoinHostPort(host, port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  req.set(http::field::user_agent, "kestrun");
  if (p.hasCredentials()) req.set(http::field::proxy_authorization, "Basic " + Base64(p.user + ":" + p.password));
  auto [wec, wn] = co_await http::async_write(sock, req, use_tuple);
  if (wec) co_return IOFailed(p, wec);

  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(proxyAnswerLimit));
  // Only the header is read: an answer to CONNECT has no body that
  // matters, a refusal's is not read.
  parser.skip(true);
  // Capped at the same size as the parser's header limit, so an endless header ends in one of the
  // two errors checked below instead of growing the buffer.
  boost::beast::flat_buffer buf(proxyAnswerLimit);
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, use_tuple);
  if (rec == http::error::header_limit || rec == http::error::buffer_overflow) {
    co_return Failed(p, "answered with a header over " + std::to_string(proxyAnswerLimit / 1024) + " KiB");
  }
  if (rec == http::error::end_of_stream || rec == asio::error::eof) co_return Failed(p, "closed the connection");
  if (rec) co_return Failed(p, "answered with no HTTP: " + rec.message());
  const auto& res = parser.get();
  const unsigned code = res.result_int();
  const std::string status = std::to_string(code) + " " + Printable(res.reason());
  if (code < 200 || code > 299) co_return Failed(p, "answered " + status);
  // The tunnel is silent until the dial speaks first.
  if (buf.size() != 0) co_return Failed(p, "sent data after its answer");
  co_return base::Error{};
}

const char* SocksReplyText(std::uint8_t rep) {
  switch (rep) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929) when
// the proxy has credentials.
asio::awaitable<base::Error> Socks(tcp::socket& sock, const Proxy& p, const std::string& host,
                                   const std::string& port) {
  auto send = [&](const std::string& bytes) -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), use_tuple);
    co_return ec;
  };
  // Reads exactly `n` bytes or fails, so the handshake never takes bytes that follow the proxy's
  // reply; a connection closed halfway through a field gives eof.
  auto recv = [&](std::uint8_t* out, std::size_t n) -> asio::awaitable<boost::system::error_code> {
    auto [ec, got] = co_await asio::async_read(sock, asio::buffer(out, n), use_tuple);
    co_return ec;
  };
  auto ioFailed = [&](boost::system::error_code ec) {
    if (ec == asio::error::eof) return Failed(p, "closed the connection");
    return IOFailed(p, ec);
  };

  // Greeting: version 5 and the methods offered.
  const bool creds = p.hasCredentials();
  // The explicit lengths are needed because the messages contain a zero byte, at which a plain
  // literal would end. The second byte counts the methods: 0 (no authentication) and, with
  // credentials, 2 (user name and password).
  std::string hello = creds ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = co_await send(hello)) co_return ioFailed(ec);
  std::array<std::uint8_t, 2> chosen{};
  if (auto ec = co_await recv(chosen.data(), 2)) co_return ioFailed(ec);
  if (chosen[0] != 5) co_return Failed(p, "answered with no SOCKS5 (version " + std::to_string(chosen[0]) + ")");
  if (chosen[1] == 0xff) co_return Failed(p, "accepts none of our authentication methods");
  // A choice of 2 counts only if it was offered: without credentials it falls to the branch below
  // and is refused as "not offered (2)". With credentials the proxy may still choose 0, and they
  // are then not sent.
  if (chosen[1] == 2 && creds) {
    std::string auth;
    auth.push_back('\x01');
    // The length goes out as one byte, which relies on ParseProxyURL having refused SOCKS5 names
    // and passwords over 255 bytes.
    auth.push_back(static_cast<char>(p.user.size()));
    auth += p.user;
    auth.push_back(static_cast<char>(p.password.size()));
    auth += p.password;
    if (auto ec = co_await send(auth)) co_return ioFailed(ec);
    std::array<std::uint8_t, 2> verdict{};
    if (auto ec = co_await recv(verdict.data(), 2)) co_return ioFailed(ec);
    if (verdict[0] != 1) co_return Failed(p, "answered the authentication with version " + std::to_string(verdict[0]));
    if (verdict[1] != 0) co_return Failed(p, "refused the user name and password");
  } else if (chosen[1] != 0) {
    co_return Failed(p, "chose an authentication method not offered (" + std::to_string(chosen[1]) + ")");
  }

  // The request: CONNECT to an address, or to a name (at most 255 bytes).
  std::string req("\x05\x01\x00", 3);
  // The form of the request follows from `host` alone, not from the proxy's kind: an IP address is
  // sent as its 4 or 16 raw bytes, anything else as a name for the proxy to resolve.
  if (auto a = AsAddress(host)) {
    if (a->is_v4()) {
      req.push_back('\x01');
      auto b = a->to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req.push_back('\x04');
      auto b = a->to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    // The name's length is a single byte too: 256 would be sent as 0.
    if (host.empty() || host.size() > 255) co_return Failed(p, "cannot be sent a host name of " +
                                                               std::to_string(host.size()) + " bytes");
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  auto portNumber = base::ParsePort(port);
  if (!portNumber) co_return base::NewError("bad port " + base::Quote(port));
  // High byte first: port 443 is 0x01bb and goes out as 0x01, 0xbb.
  req.push_back(static_cast<char>(*portNumber >> 8));
  req.push_back(static_cast<char>(*portNumber & 0xff));
  if (auto ec = co_await send(req)) co_return ioFailed(ec);

  // The reply, field by field: version, reply code, reserved, the bound
  // address (by its type) and port.
  std::array<std::uint8_t, 4> head{};
  if (auto ec = co_await recv(head.data(), head.size())) co_return ioFailed(ec);
  if (head[0] != 5) co_return Failed(p, "answered with no SOCKS5 (version " + std::to_string(head[0]) + ")");
  // Checked before the address is read, so a refusal is reported even if the proxy sends no more
  // than these four bytes.
  if (head[1] != 0) {
    co_return Failed(p, "answered " + std::to_string(head[1]) + " (" + SocksReplyText(head[1]) + ")");
  }
  if (head[2] != 0) co_return Failed(p, "answered with a reserved byte of " + std::to_string(head[2]));
  // Bytes still to read: the bound address and its 2-byte port, so 6 for IPv4 and 18 for IPv6. A
  // name has its length in front; "proxy" gives 5 + 2 = 7.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::uint8_t len = 0;
      if (auto ec = co_await recv(&len, 1)) co_return ioFailed(ec);
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return Failed(p, "answered with an unknown address type " + std::to_string(head[3]));
  }
  // Sized for the longest name and the port. The contents are not used, but they must be read off
  // the socket, or they would become the first bytes of the tunnel.
  std::array<std::uint8_t, 255 + 2> bound{};
  if (auto ec = co_await recv(bound.data(), rest)) co_return ioFailed(ec);
  co_return base::Error{};
}

}  // namespace

std::string Proxy::Address() const { return base::JoinHostPort(host, port); }

// Leaves out the user name and password, unlike the URL it was parsed from.
std::string Proxy::Display() const {
  const char* scheme = kind == ProxyKind::http ? "http" : kind == ProxyKind::socks5 ? "socks5" : "socks5h";
  return std::string(scheme) + "://" + Address();
}

base::Result<Proxy> ParseProxyURL(std::string_view var, std::string_view url) {
  auto bad = [&](const std::string& why) { return base::NewError(std::string(var) + ": unusable proxy URL: " + why); };
  std::string text(base::TrimSpace(url));
  // "host:port" alone is an HTTP proxy, as other programs take it.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // The result is a view into `text`, so `text` must stay unchanged from here on; what the Proxy
  // keeps is copied out of it.
  auto u = boost::urls::parse_uri(text);
  // The parser's message does not repeat the text, which may hold a password.
  if (!u) return bad("not a URL");
  Proxy p;
  p.from = std::string(var);
  std::string defaultPort;
  const std::string scheme = Lower(u->scheme());
  if (scheme == "http") {
    p.kind = ProxyKind::http;
    defaultPort = "80";
  } else if (scheme == "socks5") {
    p.kind = ProxyKind::socks5;
    defaultPort = "1080";
  } else if (scheme == "socks5h") {
    p.kind = ProxyKind::socks5h;
    defaultPort = "1080";
  } else {
    return bad("unsupported scheme " + base::Quote(Printable(scheme)) + " (http, socks5 and socks5h are)");
  }
  if (!u->has_authority()) return bad("no host");
  // The host without an IPv6 address's brackets, still percent-encoded. A '%' is refused rather
  // than decoded, so what is stored is what was written.
  std::string_view host = u->encoded_host_address();
  if (host.empty()) return bad("no host");
  if (host.find('%') != std::string_view::npos || u->host_type() == boost::urls::host_type::ipvfuture) {
    return bad("bad host");
  }
  if (std::string_view path = u->encoded_path(); !path.empty() && path != "/") return bad("bad port or path");
  if (u->has_query() || u->has_fragment()) return bad("a query or fragment has no place in it");
  std::string_view port = u->port();
  if (u->has_port() && port.empty()) return bad("empty port");
  if (!port.empty()) {
    auto n = base::ParsePort(port);
    if (!n || *n == 0) return bad("port " + base::Quote(Printable(port)) + " out of range (1 to 65535)");
  }
  p.host = std::string(host);
  p.port = port.empty() ? defaultPort : std::to_string(*base::ParsePort(port));
  if (u->has_userinfo()) {
    // Decoded here: "p%40ss" becomes "p@ss". The length checks below therefore count the bytes
    // that are sent, not those in the URL.
    p.user = u->user();
    p.password = u->password();
  }
  // SOCKS5 sends these lengths in one byte each, and Socks does not check them again. HTTP proxies
  // are exempt, since Basic credentials have no length field.
  if (p.kind != ProxyKind::http && (p.user.size() > 255 || p.password.size() > 255)) {
    return bad("a SOCKS5 user name or password is at most 255 bytes");
  }
  if (p.kind != ProxyKind::http && p.hasCredentials() && (p.user.empty() || p.password.empty())) {
    return bad("a SOCKS5 user name and password are both needed (1 to 255 bytes each)");
  }
  return p;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  const std::string h = Canonical(host);
  const auto hostAddr = AsAddress(h);
  std::size_t start = 0;
  // Runs once more after the last comma; an empty list gives one empty entry, which is skipped.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string_view raw = base::TrimSpace(noProxy.substr(start, comma - start));
    start = comma + 1;
    // Tested on the entry itself and before the host is compared, so "*" matches names and
    // addresses alike.
    if (raw == "*") return true;
    std::string e = Canonical(raw);
    // ".example.com" and "example.com" mean the same here: the domain itself and the names below
    // it.
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (auto a = AsAddress(e)) {
      // Compared as addresses, not as text, so "::1" matches "0:0:0:0:0:0:0:1".
      if (hostAddr && *hostAddr == *a) return true;
      continue;
    }
    // An address must not match by suffix, as the dots in it do not separate domains.
    if (hostAddr) continue;
    if (h == e) return true;
    // The character before the suffix must be a dot. For the entry "example.com", "a.example.com"
    // has one at 13 - 11 - 1 = 1 and matches, while "badexample.com" has a 'd' at 2 and does not.
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const Proxy* ProxySettings::For(bool tls, std::string_view host) const {
  const auto& p = tls ? wss : ws;
  if (!p || NoProxyMatches(noProxy, host)) return nullptr;
  // Points into these settings, so it is valid only while they live and are not assigned to. Null
  // means a direct connection.
  return &*p;
}

base::Result<ProxySettings> ProxySettingsFrom(const Getenv& getenv) {
  ProxySettings s;
  auto all = FirstSet(getenv, {"all_proxy", "ALL_PROXY"});
  auto pick = [&](std::initializer_list<const char*> own, std::optional<Proxy>& out) -> base::Error {
    auto v = FirstSet(getenv, own);
    // The general variable stands in when the scheme's own is unset. It is parsed only when used,
    // so a bad value goes unnoticed if both schemes have their own.
    if (!v) v = all;
    if (!v) return {};
    auto p = ParseProxyURL(v->first, v->second);
    if (!p) return p.error();
    out = std::move(*p);
    return {};
  };
  // An unusable URL for either scheme fails the whole call, and its error names the variable at
  // fault.
  if (auto err = pick({"https_proxy", "HTTPS_PROXY"}, s.wss)) return err;
  if (auto err = pick({"http_proxy", "HTTP_PROXY"}, s.ws)) return err;
  if (auto v = FirstSet(getenv, {"no_proxy", "NO_PROXY"})) s.noProxy = v->second;
  return s;
}

base::Result<ProxySettings> ProxySettingsFromEnvironment() {
  return ProxySettingsFrom([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
  });
}

namespace {
ProxySettings& ProcessProxies() {
  // Built on first use, so it is ready even for a caller that runs during static initialization.
  static ProxySettings s;
  return s;
}
}  // namespace

// Assigns without a lock: call it before other threads read Proxies(), and not while a pointer
// from For is in use.
void UseProxies(ProxySettings s) { ProcessProxies() = std::move(s); }
const ProxySettings& Proxies() { return ProcessProxies(); }

// `host` and `port` are taken by value so that they live in this coroutine's frame while Connect
// or Socks refers to them; `sock` and `p` must outlive the await. On an error the socket is left
// open in the middle of the handshake and cannot be used for another attempt.
asio::awaitable<base::Error> ProxyHandshake(tcp::socket& sock, const Proxy& p, std::string host, std::string port) {
  if (p.kind == ProxyKind::http) co_return co_await Connect(sock, p, host, port);
  co_return co_await Socks(sock, p, host, port);
}

}  // namespace kestrun::transport
