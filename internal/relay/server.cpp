// The server's start and stop.
#include <algorithm>

#include <openssl/ssl.h>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "relay/server_impl.hpp"

namespace kestrun::relay {

std::string EndpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {

base::Result<tcp::endpoint> ParseListen(const std::string& text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return base::NewError("listen address " + base::Quote(text) + ": missing port");
  std::string host = hp->host;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  auto port = base::ParsePort(hp->port);
  if (!port) return base::NewError("listen address " + base::Quote(text) + ": bad port");
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::NewError("listen address " + base::Quote(text) + ": not an IP address");
  return tcp::endpoint(addr, *port);
}

base::Error SSLError(const std::string& what, const beast::error_code& ec) {
  return base::Wrap(base::FromCode(ec), what);
}

// Opens, binds and listens; the bound address in `bound`.
beast::error_code Listen(tcp::acceptor& acc, const tcp::endpoint& ep, tcp::endpoint& bound) {
  beast::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) bound = acc.local_endpoint(ec);
  return ec;
}

}  // namespace

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RelayServer>> RelayServer::Start(Options opts) {
  int n = opts.threads;
  if (n <= 0) n = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  auto impl = std::make_unique<Impl>(std::move(opts));
  const Options& o = impl->opts;

  auto ep = ParseListen(o.listen);
  if (!ep) return ep.error();
  std::optional<tcp::endpoint> metrics_ep;
  if (!o.metrics_listen.empty()) {
    auto m = ParseListen(o.metrics_listen);
    if (!m) return base::Wrap(m.error(), "metrics");
    metrics_ep = *m;
  }

  if (!o.cert_file.empty() || !o.key_file.empty()) {
    if (o.cert_file.empty() || o.key_file.empty()) {
      return base::NewError("TLS needs both a certificate and a key file");
    }
    impl->tls.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl->tls;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                    asio::ssl::context::single_dh_use);
    beast::error_code ec;
    ctx.use_certificate_chain_file(o.cert_file, ec);
    if (ec) return SSLError(o.cert_file, ec);
    ctx.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
    if (ec) return SSLError(o.key_file, ec);
  }

  for (int i = 0; i < n; ++i) impl->contexts.push_back(std::make_unique<Impl::Context>());
  impl->acceptor.emplace(*impl->contexts[0]);
  auto& acc = *impl->acceptor;
  if (auto ec = Listen(acc, *ep, impl->bound)) {
    impl->acceptor.reset();
    return base::Wrap(base::FromCode(ec), "listen on " + o.listen);
  }
  if (metrics_ep) {
    impl->metrics_acceptor.emplace(*impl->contexts[0]);
    if (auto ec = Listen(*impl->metrics_acceptor, *metrics_ep, impl->metrics_bound)) {
      impl->metrics_acceptor.reset();
      impl->acceptor.reset();
      return base::Wrap(base::FromCode(ec), "listen for metrics on " + o.metrics_listen);
    }
  }

  impl->logf("listening on " + EndpointText(impl->bound));
  if (impl->metrics_acceptor) impl->logf("metrics on " + EndpointText(impl->metrics_bound));
  if (!impl->admission.HasTokens()) {
    impl->logf("warning: no access tokens configured; every client will be refused");
  }

  for (auto& c : impl->contexts) impl->work.push_back(asio::make_work_guard(*c));
  impl->Spawn(acc.get_executor(), impl->AcceptLoop(acc, false));
  if (impl->metrics_acceptor) {
    impl->Spawn(impl->metrics_acceptor->get_executor(), impl->AcceptLoop(*impl->metrics_acceptor, true));
  }
  for (int i = 0; i < n; ++i) {
    impl->threads.emplace_back([p = impl.get(), c = impl->contexts[i].get()] {
      while (true) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          p->logf(std::string("internal error: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Drain() {
  if (!impl_->draining.exchange(true)) impl_->logf("draining: /healthz answers 503, new agents are turned away");
}

void RelayServer::Stop() {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.stop_mu);
    if (p.stopping) return;
    p.stopping = true;
  }
  p.draining.store(true);
  p.work.clear();
  for (auto& c : p.contexts) c->stop();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
  p.registry.Clear();
  // Destroying the acceptor and the suspended coroutines, which own the
  // connections, closes every socket. A session's coroutines may own
  // connections of two contexts, so every context is shut down before any
  // is destroyed.
  p.acceptor.reset();
  p.metrics_acceptor.reset();
  for (auto& c : p.contexts) c->Shutdown();
  p.contexts.clear();
  {
    std::lock_guard lock(p.stop_mu);
    p.stopped = true;
  }
  p.stop_cv.notify_all();
}

void RelayServer::Wait() {
  std::unique_lock lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stopped; });
}

std::uint16_t RelayServer::port() const { return impl_->bound.port(); }
std::string RelayServer::address() const { return EndpointText(impl_->bound); }
std::string RelayServer::url() const { return (impl_->tls ? "wss://" : "ws://") + address(); }
std::string RelayServer::metrics_address() const {
  return impl_->metrics_bound.port() != 0 ? EndpointText(impl_->metrics_bound) : "";
}

Counters RelayServer::counters() const { return impl_->Snapshot(); }

Counters RelayServer::Impl::Snapshot() const {
  const Impl& p = *this;
  Counters c;
  c.agents_online = p.agents_online.load(std::memory_order_relaxed);
  c.sessions_active = p.sessions_active.load(std::memory_order_relaxed);
  c.sessions_started = p.sessions_started.load(std::memory_order_relaxed);
  c.sessions_joined = p.sessions_joined.load(std::memory_order_relaxed);
  c.sessions_ended = p.sessions_ended.load(std::memory_order_relaxed);
  c.messages = p.messages.load(std::memory_order_relaxed);
  c.bytes = p.bytes.load(std::memory_order_relaxed);
  c.refused = p.refused.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kestrun::relay
