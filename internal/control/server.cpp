#include "control/server.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/accept_loop.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::control {
namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Protocol = asio::local::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, Strand>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
// Operations awaited with this return their error as the first tuple element instead of throwing
// it, so an ordinary disconnect does not unwind the coroutine.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

Response handle(const Request& req, Handler& h) {
  Response r;
  if (req.Op == "status") {
    r.Status = h.Status();
  } else if (req.Op == "pair") {
    auto p = req.For != 0 ? h.PairFor(std::chrono::seconds(req.For)) : h.Pair();
    if (!p) {
      r.Error = p.error().Message();
    } else {
      r.Invite = std::move(p->URI);
      r.Expires = p->Expires;
    }
  } else if (req.Op == "devices" || req.Op == "revoke") {
    auto d = req.Op == "devices" ? h.Devices() : h.Revoke(req.Device);
    if (!d) {
      r.Error = d.error().Message();
    } else {
      r.Devices = std::move(*d);
    }
  } else if (req.Op == "sessions") {
    auto s = h.Sessions();
    if (!s) {
      r.Error = s.error().Message();
    } else {
      r.Sessions = std::move(*s);
    }
  } else if (req.Op == "end") {
    if (base::Error e = h.End(req.Session)) r.Error = e.Message();
  } else if (req.Op == "history") {
    auto s = h.History(req.Limit > 0 ? static_cast<std::size_t>(req.Limit) : 0);
    if (!s) {
      r.Error = s.error().Message();
    } else {
      r.History = std::move(*s);
    }
  } else {
    r.Error = "unknown request " + req.Op;
  }
  return r;
}

namespace {

// The state of one Serve call, shared by its accept loop and connections.
// When the last of them lets go, the destructor hands the outcome to the
// waiting Serve.
struct Server {
  Server(asio::any_io_executor ex, base::Context c, std::shared_ptr<Handler> h, ServeOptions o,
         asio::thread_pool::executor_type p)
      : io(ex), strand(asio::make_strand(ex)), acceptor(strand), wake(strand), ctx(std::move(c)),
        handler(std::move(h)), opts(o), pool(p) {}
  ~Server() { done.set_value(std::move(err)); }

  asio::any_io_executor io;
  Strand strand;       // the accept loop's; guards acceptor, wake, live, conns
  Acceptor acceptor;
  Timer wake;          // the accept loop waits here while maxConnections are open
  std::size_t live = 0;
  // The open connections, which a stop closes, each on its own strand.
  std::set<std::shared_ptr<Socket>> conns;
  bool stopped = false;
  Listener listener;   // its descriptor belongs to the acceptor; it removes the file
  base::Context ctx;
  base::Context::Registration stop;
  std::shared_ptr<Handler> handler;
  ServeOptions opts;
  asio::thread_pool::executor_type pool;
  base::Error err;
  std::promise<base::Error> done;
};

// Runs on the handler pool.
asio::awaitable<std::optional<Response>> callHandler(std::shared_ptr<Handler> h, Request req) {
  try {
    co_return handle(req, *h);
  } catch (...) {
    // An exception from the handler becomes an empty result, and serveOne then closes the
    // connection without an answer.
    co_return std::nullopt;
  }
}

// "status" answered on the calling thread, or nothing to send it to the pool.
std::optional<Response> statusNow(Handler& h) {
  try {
    std::optional<Status> s = h.StatusNow();
    if (!s) return std::nullopt;
    Response r;
    r.Status = std::move(*s);
    return r;
  } catch (...) {
    return std::nullopt;  // the pool's Status() decides
  }
}

// One JSON value from the first `limit` bytes of `s`, decoded as a Request;
// nothing when the value is bad, incomplete within the limit, or the
// connection ends or fails first.
asio::awaitable<std::optional<Request>> readRequest(Socket& s, std::size_t limit) {
  boost::json::stream_parser p;
  boost::json::error_code jec;
  char buf[1024];
  std::size_t total = 0;
  while (total < limit) {
    // Never asks for more than is left: with a limit of 1500, a full first read of 1024 bytes
    // leaves at most 476 for the next.
    std::size_t want = std::min(sizeof buf, limit - total);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf, want), awaitTuple);
    // Bytes are parsed before ec is looked at, so a request that is already complete still counts.
    if (n > 0) {
      total += n;
      // write_some stops at the end of the value, so the line feed after a request, or anything
      // else behind it, is not an error.
      p.write_some(buf, n, jec);
      if (jec) co_return std::nullopt;
    }
    if (!p.done() && ec == asio::error::eof) p.finish(jec);  // a bare scalar ends at the close
    if (p.done()) {
      auto r = DecodeRequest(p.release());
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }
    if (ec) co_return std::nullopt;
  }
  co_return std::nullopt;
}

// Closes a connection on its own strand, which ends what it waits for.
void closeOn(const std::shared_ptr<Socket>& sock) {
  std::weak_ptr<Socket> weak = sock;
  asio::post(sock->get_executor(), [weak] {
    boost::system::error_code ignored;
    if (auto s = weak.lock()) s->close(ignored);
  });
}

asio::awaitable<void> serveOne(std::shared_ptr<Server> srv, std::shared_ptr<Socket> sock) {
  try {
    std::weak_ptr<Socket> weak = sock;
    Timer deadline(sock->get_executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->opts.deadline));
    deadline.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->close(ec);
    });

    std::optional<Request> req = co_await readRequest(*sock, srv->opts.readLimit);
    if (req) {
      // A status that needs no waiting is answered here; everything else
      // runs on the handler pool.
      std::optional<Response> resp = req->Op == "status" ? statusNow(*srv->handler) : std::nullopt;
      std::exception_ptr eptr;
      if (!resp) {
        std::tie(eptr, resp) =
            co_await asio::co_spawn(srv->pool, callHandler(srv->handler, std::move(*req)), awaitTuple);
      }
      if (!eptr && resp) {
        std::string out = Encode(*resp);
        out += '\n';
        co_await asio::async_write(*sock, asio::buffer(out), awaitTuple);  // a write error is ignored
      }
    }
    deadline.cancel();
    boost::system::error_code ignored;
    sock->close(ignored);
  } catch (...) {
    // An allocation failure: the connection goes unanswered.
  }
  asio::post(srv->strand, [srv, sock] {
    --srv->live;
    srv->conns.erase(sock);
    srv->wake.cancel();
  });
}

base::Error acceptError(const std::string& path, const boost::system::error_code& ec) {
  std::error_code code(ec.value(), std::system_category());
  return base::FromCode(code, "accept unix " + path + ": " + ec.message());
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> srv) {
  try {
    boost::system::error_code ec = co_await base::AcceptBounded(
        srv->acceptor, srv->wake, srv->live, srv->opts.maxConnections, [&] { return srv->ctx.cancelled(); },
        [&] { return asio::make_strand(srv->io); },
        [&](Socket s) {
          auto sock = std::make_shared<Socket>(std::move(s));
          srv->conns.insert(sock);
          // Stopped meanwhile: the connection is closed at once.
          if (srv->stopped) closeOn(sock);
          Strand conn = sock->get_executor();
          asio::co_spawn(conn, serveOne(srv, std::move(sock)), [](std::exception_ptr) {});
          return true;
        });
    if (ec && !srv->ctx.cancelled()) srv->err = acceptError(srv->listener.path(), ec);
  } catch (const std::exception& e) {
    srv->err = base::NewError(std::string("control server: ") + e.what());
  }
  boost::system::error_code ignored;
  srv->acceptor.close(ignored);
  srv->listener.Close();
  srv->stop.reset();
}

}  // namespace

base::Error Serve(const base::Context& ctx, Listener listener, std::shared_ptr<Handler> handler,
                  asio::any_io_executor ex, const ServeOptions& opts) {
  if (!handler) return base::NewError("control server: no handler");
  try {
    asio::thread_pool pool(std::max(1u, opts.handlerThreads));
    std::future<base::Error> outcome;
    {
      auto srv = std::make_shared<Server>(ex, ctx, std::move(handler), opts, pool.get_executor());
      outcome = srv->done.get_future();
      boost::system::error_code ec;
      srv->acceptor.assign(Protocol(), listener.fd(), ec);
      if (ec) {
        std::error_code code(ec.value(), std::system_category());
        return base::FromCode(code, "listen unix " + listener.path() + ": " + ec.message());
      }
      listener.release();
      srv->listener = std::move(listener);
      // The callback holds nothing of the caller's executor: it may run,
      // and be destroyed, on another thread after this server and that
      // executor's io_context are gone. While the server lives, so does
      // the io_context its strand is on (the caller's, which outlives this
      // call).
      std::weak_ptr<Server> weak = srv;
      srv->stop = ctx.on_cancel([weak] {
        auto live = weak.lock();
        if (!live) return;
        asio::post(live->strand, [weak] {
          auto s = weak.lock();
          if (!s) return;
          boost::system::error_code ignored;
          s->acceptor.close(ignored);
          s->wake.cancel();
          s->stopped = true;
          for (const auto& c : s->conns) closeOn(c);
        });
      });
      asio::co_spawn(srv->strand, acceptLoop(srv), [](std::exception_ptr) {});
    }
    base::Error err = outcome.get();
    pool.join();
    return err;
  } catch (const std::exception& e) {
    return base::NewError(std::string("control server: ") + e.what());
  }
}

}  // namespace kestrun::control
