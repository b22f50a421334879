#include "client/forward.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/accept_loop.hpp"
#include "base/format.hpp"
#include "platform/profile.hpp"
#include "base/hostport.hpp"
#include "base/log.hpp"
#include "client/listen.hpp"
#include "session/session_protocol.hpp"
#include "transport/relay_dial.hpp"
#include "transport/runtime.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::client {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unixStream = asio::local::stream_protocol;
using transport::Strand;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Viewer connections served at once. A person runs one or two viewers; a
// program that opens connections without end meets the listen backlog
// beyond this, not more sessions at the relay.
constexpr std::size_t maxTunnels = 64;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The error's text, or "" for no error.
std::string errText(const base::Error& err) { return err ? err.Message() : std::string(); }

// One viewer's tunnel: its coroutine runs on `strand` with `signal` bound
// to it, which the forwarder emits there when it stops.
struct tunnel {
  explicit tunnel(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;  // the viewer connection's strand
  asio::cancellation_signal signal;
};

// The listener (TCP or Unix socket) and what every viewer connection
// shares. The accept loop, the count of live tunnels and the tunnels
// themselves belong to `strand`.
template <class Protocol>
struct forwarder {
  forwarder(base::Context c, client::Client cl, pairedAgent to, base::LogFunc l, std::string n)
      : ctx(std::move(c)),
        client(std::move(cl)),
        target(std::move(to)),
        logf(std::move(l)),
        network(std::move(n)),
        strand(asio::make_strand(transport::IoContext())),
        acceptor(strand),
        wake(strand) {}

  const base::Context ctx;
  const client::Client client;
  const pairedAgent target;
  const base::LogFunc logf;
  const std::string network;  // "tcp" or "unix", for errors
  Strand strand;
  asio::basic_socket_acceptor<Protocol, Strand> acceptor;
  asio::steady_timer wake;  // wakes the accept loop when a tunnel ends
  std::size_t live = 0;
  std::set<std::shared_ptr<tunnel>> tunnels;
  std::string address;  // the listener's actual address, or the socket's path
  std::promise<base::Error> done;
  base::Context::Registration stop;
};

template <class Protocol>
void tunnelEnded(const std::shared_ptr<forwarder<Protocol>>& f, const std::shared_ptr<tunnel>& t) {
  asio::post(f->strand, [f, t] {
    --f->live;
    f->tunnels.erase(t);
    f->wake.cancel();
  });
}

// One viewer connection: a session of its own to the computer, piped to
// the connection until both sides have ended.
template <class Protocol>
asio::awaitable<void> serveViewer(std::shared_ptr<forwarder<Protocol>> f, std::shared_ptr<tunnel> t,
                                  typename Protocol::socket local) {
  // Stopped, an operation returns its error instead of throwing, so the
  // tunnel always logs its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    auto remote = co_await f->client.Open(f->target.Key);
    if (!remote) {
      f->logf("connect: " + remote.error().Message());
      boost::system::error_code ignored;
      local.close(ignored);
    } else {
      f->logf("tunnel to " + base::WithoutControls(f->target.Name) + " open");
      transport::RemotePtr r = *remote;
      auto moved = session::moveToStrand(std::move(local), r->executor());
      transport::PipeResult res;
      if (!moved) {
        r->Abort();
        res.err = moved.error();
      } else {
        res = co_await transport::Pipe(std::move(*moved), r);
        res.err = transport::describe(res.err);
      }
      auto took = std::chrono::round<std::chrono::milliseconds>(res.stats.Duration);
      f->logf("tunnel closed after " + base::DurationText(took) + " (" + res.stats.String() + ") " +
              errText(res.err));
    }
  } catch (const std::exception& e) {
    f->logf(std::string("tunnel: ") + e.what());
  }
  tunnelEnded(f, t);
}

template <class Protocol>
asio::awaitable<void> acceptLoop(std::shared_ptr<forwarder<Protocol>> f) {
  base::Error err;
  try {
    boost::system::error_code ec = co_await base::AcceptBounded(
        f->acceptor, f->wake, f->live, maxTunnels, [&] { return f->ctx.cancelled(); },
        // Each viewer's session on its own strand, the strands spread over
        // the runtime's threads.
        [] { return asio::make_strand(transport::IoContext()); },
        [&](typename Protocol::socket sock) {
          if (f->ctx.cancelled()) return false;
          auto t = std::make_shared<tunnel>(sock.get_executor());
          f->tunnels.insert(t);
          // The handler holds the tunnel, and with it the signal, for as
          // long as the coroutine runs.
          asio::co_spawn(t->strand, serveViewer(f, t, std::move(sock)),
                         asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) {}));
          return true;
        });
    // After an interrupt the listener has been closed under the loop.
    const base::Error cause = !ec || f->ctx.cancelled() ? base::ErrClosedConn : base::FromCode(ec);
    err = base::Wrap(cause, "accept " + f->network + " " + f->address);
  } catch (const std::exception& e) {
    err = base::NewError(std::string("accept: ") + e.what());
  }
  boost::system::error_code ignored;
  f->acceptor.close(ignored);
  f->stop.reset();
  f->done.set_value(err);
}

// Runs the accept loop of a listening forwarder until the context ends or
// accepting fails, and returns the loop's error.
template <class Protocol>
base::Error forward(std::shared_ptr<forwarder<Protocol>> f) {
  std::future<base::Error> done = f->done.get_future();
  std::weak_ptr<forwarder<Protocol>> weak = f;
  Strand strand = f->strand;
  f->stop = f->ctx.on_cancel([weak, strand] {
    asio::post(strand, [weak] {
      auto g = weak.lock();
      if (!g) return;
      boost::system::error_code ignored;
      g->acceptor.close(ignored);
      g->wake.cancel();
      // Every tunnel ends through its own cancellation, on its strand.
      for (const auto& t : g->tunnels) {
        asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
      }
    });
  });

  const std::string proto = upper(base::WithoutControls(f->target.Proto));
  const std::string_view article = proto == "VNC" ? platform::current().vncArticle : "an";
  f->logf("point " + std::string(article) + " " + proto + " client at " + f->address + " to reach " +
          base::WithoutControls(f->target.Name));
  asio::co_spawn(strand, acceptLoop(f), [](std::exception_ptr) {});
  f.reset();
  return done.get();
}

}  // namespace

base::Error forwardTCP(const base::Context& ctx, const client::Client& c, const pairedAgent& target,
                       const tcp::endpoint& ep, const std::string& listen) {
  auto f = std::make_shared<forwarder<tcp>>(ctx, c, target, base::ProcessLogger(), "tcp");
  boost::system::error_code ec;
  f->acceptor.open(ep.protocol(), ec);
  if (!ec) f->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) f->acceptor.bind(ep, ec);
  if (!ec) f->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = f->acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    f->acceptor.close(ignored);
    return base::Wrap(base::FromCode(ec), "listen tcp " + listen);
  }
  f->address = base::JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  return forward(std::move(f));
}

// The socket file is removed when this returns.
base::Error forwardUnix(const base::Context& ctx, const client::Client& c, const pairedAgent& target,
                        const std::string& path) {
  auto file = listenUnix(path);
  if (!file) return file.error();
  auto f = std::make_shared<forwarder<unixStream>>(ctx, c, target, base::ProcessLogger(), "unix");
  const int fd = file->release();
  boost::system::error_code ec;
  f->acceptor.assign(unixStream(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Wrap(base::FromCode(ec), "listen unix " + path);
  }
  f->address = file->path();
  return forward(std::move(f));
}

}  // namespace kestrun::client
