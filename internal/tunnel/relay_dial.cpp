#include "tunnel/relay_dial.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "tunnel/runtime.hpp"

namespace kestrun::tunnel {

Timings timings;

namespace {

// Refusal bodies are short texts; more than this is never read into the
// error.
constexpr std::size_t refusalBodyLimit = 200;

// The unsigned char parameter matters: tolower on a negative char is undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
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
  // ReadString gives an error for a wrong type, and the first one ends the decoding. A missing or
  // null member leaves its field empty, so a message without "type" still decodes, and callers
  // have to expect an empty Type.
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

  auto sep = full.find("://");
  if (sep == std::string::npos) return bad("no scheme");
  std::string scheme = Lower(std::string_view(full).substr(0, sep));
  DialTarget t;
  std::string default_port;
  if (scheme == "ws" || scheme == "http") {
    default_port = "80";
  } else if (scheme == "wss" || scheme == "https") {
    t.tls = true;
    default_port = "443";
  } else {
    return bad("unsupported scheme " + base::Quote(scheme));
  }

  std::string_view rest = std::string_view(full).substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  if (!port.empty() && !AllDigits(port)) return bad("bad port " + base::Quote(port));

  t.host = std::string(host);
  t.port = port.empty() ? default_port : std::string(port);
  t.host_header = std::string(authority);
  t.target = target.empty() ? "/" : std::string(target);
  if (t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

boost::asio::awaitable<base::Result<WsConnPtr>> dialRelay(base::Context ctx, std::string relayURL, std::string path,
                                                          std::string authorization) {
  auto target = relayTarget(relayURL, path);
  if (!target) co_return target.error();
  DialOptions opts;
  opts.authorization = std::move(authorization);
  opts.read_limit = timings.readLimit;
  opts.timeout = timings.relayDialTimeout;
  // On a strand of the runtime, the connection stays there.
  auto here = co_await boost::asio::this_coro::executor;
  if (const Strand* s = here.target<Strand>(); s != nullptr && OnRuntimeThread()) opts.strand = *s;
  auto r = co_await DialWsConn(ctx, std::move(*target), std::move(opts));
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

// A CloseError is also found beneath other wrapping, and the returned error still holds it, so
// callers can test for it after the rewording. An empty error holds none and comes back empty.
base::Error describe(const base::Error& err) {
  const auto* ce = err.As<CloseError>();
  if (ce == nullptr) return err;
  std::string code = std::to_string(ce->code);
  if (ce->reason.empty()) return base::WrapWithText(err, "relay closed the connection (" + code + ")");
  return base::WrapWithText(err, "relay closed the connection: " + ce->reason + " (" + code + ")");
}

}  // namespace kestrun::tunnel
