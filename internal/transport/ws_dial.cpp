// Opening a client WsConn: the URL's parts, TCP (with no lookup for an
// address literal), TLS verified against the system's roots, then the
// upgrade with the answer read below Beast.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "base/hostport.hpp"
#include "identity/identity.hpp"
#include "transport/bounded.hpp"
#include "transport/connect_race.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/ws_conn_impl.hpp"

namespace kestrun::transport {
namespace ws_detail {
namespace {

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A client TLS context: TLS 1.2 at least, our key exchange groups, the
// server verified against the roots in `trustFile`, or the system's when it
// is empty (honouring SSL_CERT_FILE and SSL_CERT_DIR).
base::Result<std::shared_ptr<ssl::context>> NewClientTLS(const std::string& trustFile) {
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* raw = c->native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(raw, identity::KeyGroups) != 1) {
      ERR_clear_error();
      return base::NewError("tls: cannot set the key exchange groups");
    }
    if (!trustFile.empty()) {
      if (SSL_CTX_load_verify_locations(raw, trustFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return base::NewError("tls: " + trustFile + ": cannot load the trusted roots");
      }
    } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      ERR_clear_error();
      return base::NewError("tls: cannot load the system's trusted roots");
    }
    c->set_verify_mode(ssl::verify_peer);
    return c;
  } catch (const std::exception& e) {
    return base::NewError(std::string("tls: ") + e.what());
  }
}

// The context of dials that trust the system's roots: loaded once per
// process, at the first such dial (SSL_CERT_FILE and SSL_CERT_DIR as they
// are then), since loading the roots is not free. The lock is taken only
// until a load has succeeded; after that, dials read `loaded` without it.
base::Result<std::shared_ptr<ssl::context>> SystemTLS() {
  static std::mutex mu;
  static std::atomic<bool> ready{false};
  static std::shared_ptr<ssl::context> loaded;  // written once, under mu, before ready
  if (ready.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(mu);
  if (!ready.load(std::memory_order_relaxed)) {
    auto c = NewClientTLS("");
    if (!c) return c.error();
    loaded = std::move(*c);
    ready.store(true, std::memory_order_release);
  }
  return loaded;
}

// A dial's TLS context: the process's one, or a fresh one for a dial that
// names its own trust file.
base::Result<std::shared_ptr<ssl::context>> ClientTLS(const DialOptions& o) {
  return o.trust_file.empty() ? SystemTLS() : NewClientTLS(o.trust_file);
}

// After the TCP connect: TLS when asked, then the upgrade.
template <class Next>
asio::awaitable<base::Error> UpgradeSteps(Conn<Next>& c, const DialTarget& t, const DialOptions& o,
                                          const std::string& where) {
  error_code ignored;
  beast::get_lowest_layer(c.ws()).socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (Conn<Next>::kTLS) {
    auto& tls = c.ws().next_layer().next_layer();
    SSL* s = tls.native_handle();
    if (IsIPLiteral(t.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, t.host.c_str());
      SSL_set1_host(s, t.host.c_str());
    }
    tls.set_verify_mode(ssl::verify_peer);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
      base::Error err = c.MapError(hec);
      long vr = SSL_get_verify_result(s);
      if (!c.dropped() && vr != X509_V_OK) {
        err = base::WrapWithText(err,
                                 "tls: " + where + ": certificate verify failed: " + X509_verify_cert_error_string(vr));
      } else {
        err = base::Wrap(err, "tls: " + where);
      }
      ERR_clear_error();
      co_return err;
    }
  }

  // The dial as a whole is bounded by its context, not by Beast.
  websocket::stream_base::timeout to{};
  to.handshake_timeout = websocket::stream_base::none();
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c.ws().set_option(to);
  c.ws().set_option(websocket::stream_base::decorator([auth = o.authorization](websocket::request_type& req) {
    req.set(http::field::user_agent, "kestrun");
    if (!auth.empty()) req.set(http::field::authorization, auth);
  }));
  // The answer is read below Beast, which would read a refusal's whole
  // body (up to 8 MiB) where only its start is kept.
  c.ws().next_layer().WatchAnswer();
  auto [wec] = co_await c.ws().async_handshake(t.host_header, t.target, use_tuple);
  if (!wec) co_return base::Error{};
  if (const auto& r = c.ws().next_layer().refusal(); r && !c.dropped()) {
    auto node = std::make_shared<UpgradeRefused>();
    node->status = r->status;
    node->status_text = r->status_text;
    node->body = r->body;
    node->date = r->date;
    co_return base::Error(std::move(node));
  }
  co_return base::Wrap(c.MapError(wec), "websocket handshake");
}

// TCP to host:port (resolved unless an address); errors lead with `what`.
// A name's addresses race (ConnectRace), which Drop ends.
template <class Next>
asio::awaitable<base::Error> ConnectTcp(Conn<Next>& c, const std::string& host, const std::string& port,
                                        const std::string& what) {
  auto& sock = beast::get_lowest_layer(c.ws()).socket();
  if (auto ep = literalEndpoint(host, port)) {
    // An address needs no lookup, which would take a trip through the
    // resolver's own thread.
    if (c.dropped()) co_return base::ErrClosedConn;
    auto [cec] = co_await sock.async_connect(*ep, use_tuple);
    if (cec) co_return base::Wrap(c.MapError(cec), what);
    co_return base::Error{};
  }
  auto [rec, results] = co_await c.NewResolver().async_resolve(host, port, use_tuple);
  c.EndResolve();
  if (rec) co_return base::Wrap(c.MapError(rec), what);
  if (c.dropped()) co_return base::ErrClosedConn;
  std::vector<tcp::endpoint> addrs;
  for (const auto& e : results) addrs.push_back(e.endpoint());
  auto [ex, cec] = co_await asio::co_spawn(c.executor(), ConnectRace(sock, std::move(addrs)),
                                           asio::bind_cancellation_slot(c.DialCancelSlot(), use_tuple));
  if (ex) std::rethrow_exception(ex);
  if (cec) co_return base::Wrap(c.MapError(cec), what);
  co_return base::Error{};
}

// Through a proxy: TCP to the proxy, the proxy's handshake for a tunnel to
// the relay. A socks5 proxy is sent the relay's address, looked up here.
template <class Next>
asio::awaitable<base::Error> ProxySteps(Conn<Next>& c, const DialTarget& t, const Proxy& p) {
  if (auto err = co_await ConnectTcp(c, p.host, p.port, "proxy " + p.Address())) co_return err;
  std::string dest = t.host;
  if (p.kind == ProxyKind::socks5 && !IsIPLiteral(t.host)) {
    auto [rec, results] = co_await c.NewResolver().async_resolve(t.host, t.port, use_tuple);
    c.EndResolve();
    if (rec) co_return base::Wrap(c.MapError(rec), "lookup " + t.host);
    if (results.empty()) co_return base::NewError("lookup " + t.host + ": no address");
    dest = results.begin()->endpoint().address().to_string();
  }
  if (c.dropped()) co_return base::ErrClosedConn;
  auto& sock = beast::get_lowest_layer(c.ws()).socket();
  base::Error err = co_await ProxyHandshake(sock, p, std::move(dest), t.port);
  if (err && c.dropped()) co_return base::ErrClosedConn;
  co_return err;
}

template <class Next>
asio::awaitable<base::Error> DialSteps(Conn<Next>& c, const DialTarget& t, const DialOptions& o) {
  std::string where = base::JoinHostPort(t.host, t.port);
  if (o.proxy) {
    if (auto err = co_await ProxySteps(c, t, *o.proxy)) co_return err;
  } else if (auto err = co_await ConnectTcp(c, t.host, t.port, "dial tcp " + where)) {
    co_return err;
  }
  co_return co_await UpgradeSteps(c, t, o, where);
}

// The dial's steps, owning what they use; an escaped exception becomes
// the dial's error.
template <class Next>
asio::awaitable<base::Error> OwnedSteps(std::shared_ptr<Conn<Next>> c, DialTarget t, DialOptions o) {
  try {
    co_return co_await DialSteps(*c, t, o);
  } catch (const std::exception& e) {
    co_return base::NewError(std::string("websocket dial: ") + e.what());
  }
}

// On the connection's strand. The steps race the dial's time-out and the
// caller's cancellation: either drops the connection, which ends the step
// under way.
template <class Next>
asio::awaitable<base::Result<WsConnPtr>> Dial(std::shared_ptr<Conn<Next>> c, DialTarget t, DialOptions o) {
  if (o.read_limit) c->SetReadLimit(o.read_limit);
  const std::chrono::nanoseconds timeout = o.timeout;
  auto dialling = Bounded(OwnedSteps(c, std::move(t), std::move(o)), timeout, [c](const base::Error&) { c->Drop(); });
  auto r = co_await std::move(dialling);
  if (r.cut) {
    c->Drop();
    co_return r.cut;
  }
  if (r.value) {
    c->Drop();
    co_return r.value;
  }
  c->Opened();
  co_return WsConnPtr(std::move(c));
}

}  // namespace
}  // namespace ws_detail

using namespace ws_detail;

std::string UpgradeRefused::Text() const { return "websocket: upgrade refused: " + status_text; }

std::optional<asio::ip::tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(n));
}

asio::awaitable<base::Result<WsConnPtr>> DialWsConn(DialTarget target, DialOptions opts) {
  // A dial asked for by a coroutine already cancelled does not begin.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return base::ErrCanceled;
  Strand strand = opts.strand ? *opts.strand : asio::make_strand(IoContext());
  if (target.tls) {
    auto tls = ClientTLS(opts);
    if (!tls) co_return tls.error();
    auto conn = std::make_shared<Conn<TlsNext>>(strand, *tls, strand, **tls);
    co_return co_await onStrand(strand, Dial(conn, std::move(target), std::move(opts)));
  }
  auto conn = std::make_shared<Conn<TcpNext>>(strand, nullptr, strand);
  co_return co_await onStrand(strand, Dial(conn, std::move(target), std::move(opts)));
}

}  // namespace kestrun::transport
