// The server: its threads, each with its own io_context, and its
// listeners; every connection is served on one of the threads (serve.hpp).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "relay/hub.hpp"
#include "relay/relay.hpp"
#include "relay/serve.hpp"
#include "relay/ws_end.hpp"

namespace kestrun::relay {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Pause after a failed accept (out of descriptors, say) before trying again.
constexpr auto acceptRetry = 100ms;
// A failure that comes back soon after it ended (the descriptors freed and
// taken again, as a flood goes on) is told at most this often.
constexpr auto acceptReportEvery = std::chrono::seconds(10);

base::Result<tcp::endpoint> ParseListen(const std::string& text) {
  auto addr = base::ParseListenAddress(text, {"listen address", "missing port", "bad port"});
  if (!addr) return addr.error();
  return *addr->tcp;
}

base::Error SSLError(const std::string& what, const beast::error_code& ec) {
  return base::Wrap(base::FromCode(ec), what);
}

// The server's TLS context from the certificate chain and key files.
base::Result<asio::ssl::context> ServerTLS(const Options& o) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                  asio::ssl::context::single_dh_use);
  beast::error_code ec;
  ctx.use_certificate_chain_file(o.cert_file, ec);
  if (ec) return SSLError(o.cert_file, ec);
  ctx.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
  if (ec) return SSLError(o.key_file, ec);
  return ctx;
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

// The server owns the I/O threads and the listeners; what the connections
// share is in the hub, which each of them holds.
struct RelayServer::Impl {
  explicit Impl(HubPtr h) : hub(std::move(h)) {}

  const HubPtr hub;

  // One single-threaded io_context per I/O thread. A connection lives on
  // one of them (round robin); a plain session connection joins its
  // client's (see Rebind in serve.cpp), so that forwarding a message needs
  // no hand-over between threads.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    // Destroys every pending handler (and the coroutines and connections
    // they own) while all contexts still exist.
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> next_context{0};
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> metrics_acceptor;  // Options::metrics_listen
  tcp::endpoint bound;
  tcp::endpoint metrics_bound;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;

  // Accepts on `acc` until it is closed, each connection onto the next
  // thread. Holds `this`: Stop() joins the threads and destroys the
  // coroutine before the server goes. `status_only`: the metrics listener.
  asio::awaitable<void> AcceptLoop(tcp::acceptor& acc, bool status_only);
};

asio::awaitable<void> RelayServer::Impl::AcceptLoop(tcp::acceptor& acc, bool status_only) {
  // A failure that lasts (out of descriptors while many connections are
  // open) is logged once, not at every retry, and its end once. One that
  // begins again within acceptReportEvery of the last line is counted and
  // told only when it lasts past that time.
  beast::error_code failing;
  std::uint64_t failures = 0;
  bool told = false;                              // this failure's line was logged
  std::uint64_t untold = 0;                       // failures since the last line, not logged
  std::optional<std::chrono::steady_clock::time_point> last_line;
  while (true) {
    auto& ctx = *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    auto [ec, sock] = co_await acc.async_accept(ctx.get_executor(), use_tuple);
    if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    if (ec) {
      const auto now = std::chrono::steady_clock::now();
      if (failures == 0) {
        told = false;
      } else if (ec != failing && told) {
        hub->Log("accept: " + ec.message());
        last_line = now;
      }
      if (!told && (!last_line || now - *last_line >= acceptReportEvery)) {
        std::string line = "accept: " + ec.message();
        if (untold > 0) line += " (" + std::to_string(untold) + " more times since the last line)";
        hub->Log(line);
        told = true;
        untold = 0;
        last_line = now;
      }
      failing = ec;
      failures++;
      asio::steady_timer t(acc.get_executor(), acceptRetry);
      co_await t.async_wait(use_tuple);
      continue;
    }
    if (failures > 0) {
      if (told) {
        hub->Log("accept: working again after " + std::to_string(failures) + " failed attempts");
        last_line = std::chrono::steady_clock::now();
      } else {
        untold++;
      }
      failing = {};
      failures = 0;
    }
    tcp::socket s(std::move(sock));
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto ex = s.get_executor();
    hub->Spawn(ex, Serve(hub, std::move(s), status_only));
  }
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RelayServer>> RelayServer::Start(Options o) {
  int n = o.threads;
  if (n <= 0) n = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);

  auto ep = ParseListen(o.listen);
  if (!ep) return ep.error();
  std::optional<tcp::endpoint> metrics_ep;
  if (!o.metrics_listen.empty()) {
    auto m = ParseListen(o.metrics_listen);
    if (!m) return base::Wrap(m.error(), "metrics");
    metrics_ep = *m;
  }

  std::optional<asio::ssl::context> tls;
  if (!o.cert_file.empty() || !o.key_file.empty()) {
    if (o.cert_file.empty() || o.key_file.empty()) {
      return base::NewError("TLS needs both a certificate and a key file");
    }
    auto ctx = ServerTLS(o);
    if (!ctx) return ctx.error();
    tls.emplace(std::move(*ctx));
  }

  auto impl = std::make_unique<Impl>(std::make_shared<Hub>(std::move(o), std::move(tls)));
  Hub& hub = *impl->hub;
  for (int i = 0; i < n; ++i) impl->contexts.push_back(std::make_unique<Impl::Context>());
  impl->acceptor.emplace(*impl->contexts[0]);
  auto& acc = *impl->acceptor;
  if (auto ec = Listen(acc, *ep, impl->bound)) {
    impl->acceptor.reset();
    return base::Wrap(base::FromCode(ec), "listen on " + hub.opts.listen);
  }
  if (metrics_ep) {
    impl->metrics_acceptor.emplace(*impl->contexts[0]);
    if (auto ec = Listen(*impl->metrics_acceptor, *metrics_ep, impl->metrics_bound)) {
      impl->metrics_acceptor.reset();
      impl->acceptor.reset();
      return base::Wrap(base::FromCode(ec), "listen for metrics on " + hub.opts.metrics_listen);
    }
  }

  hub.Log("listening on " + EndpointText(impl->bound));
  if (impl->metrics_acceptor) hub.Log("metrics on " + EndpointText(impl->metrics_bound));
  if (!hub.admission.HasTokens()) {
    hub.Log("warning: no access tokens configured; every client will be refused");
  }

  for (auto& c : impl->contexts) impl->work.push_back(asio::make_work_guard(*c));
  hub.Spawn(acc.get_executor(), impl->AcceptLoop(acc, false));
  if (impl->metrics_acceptor) {
    hub.Spawn(impl->metrics_acceptor->get_executor(), impl->AcceptLoop(*impl->metrics_acceptor, true));
  }
  for (int i = 0; i < n; ++i) {
    impl->threads.emplace_back([hub = impl->hub, c = impl->contexts[i].get()] {
      while (true) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          hub->Log(std::string("internal error: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Drain() {
  if (!impl_->hub->draining.exchange(true)) {
    impl_->hub->Log("draining: /healthz answers 503, new agents are turned away");
  }
}

void RelayServer::Stop() {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.stop_mu);
    if (p.stopping) return;
    p.stopping = true;
  }
  p.hub->draining.store(true);
  p.work.clear();
  for (auto& c : p.contexts) c->stop();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
  p.hub->FlushRequestTimeouts();
  // What the registry holds holds the hub (see hub.hpp).
  p.hub->registry.Clear();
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
std::string RelayServer::url() const { return (impl_->hub->tls ? "wss://" : "ws://") + address(); }
std::string RelayServer::metrics_address() const {
  return impl_->metrics_bound.port() != 0 ? EndpointText(impl_->metrics_bound) : "";
}

Counters RelayServer::counters() const { return impl_->hub->Snapshot(); }

}  // namespace kestrun::relay
