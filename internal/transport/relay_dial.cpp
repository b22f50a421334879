#include "transport/relay_dial.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/json.hpp"
#include "transport/runtime.hpp"

namespace kestrun::transport {

namespace {

// Refusal bodies are short texts; more than this is never read into the
// error.
constexpr std::size_t refusalBodyLimit = 200;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string encodeControl(const control& m) {
  base::json::Writer w;
  w.BeginObject().Key("type").String(m.Type);
  if (!m.Session.empty()) w.Key("session").String(m.Session);
  if (!m.Mode.empty()) w.Key("mode").String(m.Mode);
  if (!m.Reason.empty()) w.Key("reason").String(m.Reason);
  w.EndObject();
  return w.Take();
}

std::optional<control> decodeControl(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  control m;
  if (base::json::ReadString(o, "type", m.Type) || base::json::ReadString(o, "session", m.Session) ||
      base::json::ReadString(o, "mode", m.Mode) || base::json::ReadString(o, "reason", m.Reason)) {
    return std::nullopt;
  }
  return m;
}

std::string RefusedError::Text() const { return "relay refused " + Path + ": " + Status + " " + Reason; }

base::Result<DialTarget> relayTarget(std::string_view relayURL, std::string_view path) {
  std::string_view base = relayURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string full = std::string(base) + std::string(path);
  auto bad = [&](const std::string& why) { return base::NewError("relay URL " + base::Quote(relayURL) + ": " + why); };

  auto u = boost::urls::parse_uri(full);
  if (!u) return bad(u.error().message());
  DialTarget t;
  std::string default_port;
  switch (u->scheme_id()) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::http:
      default_port = "80";
      break;
    case boost::urls::scheme::wss:
    case boost::urls::scheme::https:
      t.tls = true;
      default_port = "443";
      break;
    default:
      return bad("unsupported scheme " + base::Quote(Lower(u->scheme())));
  }
  if (!u->has_authority()) return bad("no host");
  // The host goes into the Host header and the name lookup as written: an
  // escaped one could carry characters that belong in neither.
  std::string_view host = u->encoded_host_address();
  if (host.empty()) return bad("no host");
  if (host.find('%') != std::string_view::npos || u->host_type() == boost::urls::host_type::ipvfuture) {
    return bad("bad host");
  }
  // After an authority a path starts with "/"; the parser lets "h:8x/p"
  // through as port 8 and path "x/p".
  if (std::string_view path = u->encoded_path(); !path.empty() && path.front() != '/') return bad("bad port or path");
  std::string_view port = u->port();
  if (!port.empty() && !base::ParsePort(port)) return bad("bad port " + base::Quote(port));

  t.host = std::string(host);
  t.port = port.empty() ? default_port : std::string(port);
  t.host_header = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

boost::asio::awaitable<base::Result<WsConnPtr>> dialRelay(std::string relayURL, std::string path,
                                                          std::string authorization, Timings t) {
  auto target = relayTarget(relayURL, path);
  if (!target) co_return target.error();
  DialOptions opts;
  opts.authorization = std::move(authorization);
  opts.read_limit = t.readLimit;
  opts.timeout = t.relayDialTimeout;
  if (const Proxy* p = Proxies().For(target->tls, target->host)) opts.proxy = *p;
  // On a strand of the runtime, the connection stays there.
  auto here = co_await boost::asio::this_coro::executor;
  if (const Strand* s = here.target<Strand>(); s != nullptr && OnRuntimeThread()) opts.strand = *s;
  auto r = co_await DialWsConn(std::move(*target), std::move(opts));
  if (r.ok()) co_return r;
  const auto* up = r.error().As<UpgradeRefused>();
  if (up == nullptr) co_return r.error();
  auto refused = std::make_shared<RefusedError>();
  refused->Path = std::move(path);
  refused->Status = up->status_text;
  std::string_view body = up->body;
  refused->Reason = std::string(base::TrimSpace(body.substr(0, std::min(body.size(), refusalBodyLimit))));
  if (!up->date.empty()) {
    if (auto t = base::ParseHTTPDate(up->date); t.ok()) refused->RelayTime = *t;
  }
  co_return base::Error(std::move(refused));
}

std::optional<Proxy> relayProxy(std::string_view relayURL) {
  auto target = relayTarget(relayURL, "");
  if (!target) return std::nullopt;
  const Proxy* p = Proxies().For(target->tls, target->host);
  if (p == nullptr) return std::nullopt;
  return *p;
}

base::Error describe(const base::Error& err) {
  const auto* ce = err.As<CloseError>();
  if (ce == nullptr) return err;
  std::string code = std::to_string(ce->code);
  if (ce->reason.empty()) return base::WrapWithText(err, "relay closed the connection (" + code + ")");
  return base::WrapWithText(err, "relay closed the connection: " + ce->reason + " (" + code + ")");
}

}  // namespace kestrun::transport
