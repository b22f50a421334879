#include "client/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/format.hpp"
#include "session/session_protocol.hpp"
#include "transport/relay_dial.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::client {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

const base::Error ErrOnRuntimeThread = base::NewError("tunnel: blocking call on a runtime thread");

std::string_view withoutTrailingSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Runs `a` on the runtime and blocks the calling (non-runtime) thread until
// it is done; `fail` turns an error into the result type. `a` runs on a
// strand, which the relay connection it opens then shares.
template <class T, class Fail>
T runBlocking(asio::awaitable<T> a, Fail fail) {
  if (transport::OnRuntimeThread()) return fail(ErrOnRuntimeThread);
  return transport::startFuture(asio::make_strand(transport::IoContext()), std::move(a), fail, "tunnel").get();
}

// The wait for "ready", on the connection's strand. The timer drops the
// connection, which ends the pending read.
asio::awaitable<base::Error> awaitReady(transport::WsConnPtr ws, ClientOptions opts) {
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ws->executor(), opts.readyTimeout);
  timer.async_wait([ws, timedOut](boost::system::error_code ec) {
    if (ec) return;
    *timedOut = true;
    ws->Drop();
  });
  std::string msg;
  // Each turn consumes one message; the timer ends the loop at the latest.
  for (;;) {
    auto kind = co_await ws->Read(msg, opts.link.readLimit);
    if (!kind) {
      timer.cancel();
      ws->Drop();
      if (*timedOut) co_return base::Wrap(base::ErrDeadlineExceeded, "waiting for the relay's ready");
      co_return transport::describe(kind.error());
    }
    if (*kind != transport::MsgKind::text) continue;
    if (auto m = transport::decodeControl(msg); m && m->Type == "ready") {
      timer.cancel();
      co_return base::Error{};
    }
  }
}

// The pairing exchange over an open stream (the caller finishes it).
asio::awaitable<PairResult> pairExchange(const base::Context& ctx, const identity::Identity& id, transport::Stream s,
                                         const pairing::Invite& invite, const std::string& name) {
  PairResult out;
  auto cfg = transport::clientTLSConfig(id, invite.AgentKey);
  if (!cfg) co_return PairResult{{}, cfg.error()};
  auto tc = transport::TLSConn::New(*cfg, s);
  if (!tc) co_return PairResult{{}, tc.error()};
  if (auto e = co_await (*tc)->Handshake(ctx)) co_return PairResult{{}, e};

  std::string line = session::Request{base::B64(invite.Secret), name}.Encode();
  line.push_back('\n');
  if (auto w = co_await (*tc)->Write(asio::buffer(line)); w.err) co_return PairResult{{}, w.err};

  auto answer = co_await session::readLine(**tc, session::pairingLineLimit);
  if (!answer) co_return PairResult{{}, base::Wrap(answer.error(), "no answer from the computer")};
  auto resp = session::Response::Decode(*answer);
  if (!resp) co_return PairResult{{}, resp.error()};
  out.response = std::move(*resp);
  if (!out.response.OK) {
    // An answer without a text still has to tell the user something.
    out.err = base::NewError(out.response.Error.empty() ? "the computer refused the pairing" : out.response.Error);
  }
  co_return out;
}

asio::awaitable<PairResult> pairOnStrand(base::Context ctx, identity::IdentityPtr id, transport::WsConnPtr ws,
                                         pairing::Invite invite, std::string name, std::chrono::nanoseconds finish) {
  transport::Stream s(ctx, ws);
  PairResult out;
  try {
    out = co_await pairExchange(ctx, *id, s, invite, name);
  } catch (...) {
    out = PairResult{{}, base::FromException("pairing", std::current_exception())};
  }
  co_await s.Finish(finish);
  co_return out;
}

// The TLS settings of sessions to one agent, built once: making an
// OpenSSL context costs more than the rest of the client's handshake work.
// A config holds nothing of a single connection. Kept for the few agents
// used last; an entry whose identity has gone is never matched again.
base::Result<transport::TLSConfigPtr> sessionTLSConfig(const identity::IdentityPtr& id, const base::Bytes& agentKey) {
  struct Entry {
    std::weak_ptr<const identity::Identity> id;
    base::Bytes agentKey;
    transport::TLSConfigPtr cfg;
  };
  constexpr std::size_t keep = 8;
  static std::mutex mu;
  static std::deque<Entry> cache;
  {
    std::lock_guard lock(mu);
    for (const Entry& e : cache) {
      if (e.agentKey == agentKey && e.id.lock() == id) return e.cfg;
    }
  }
  auto cfg = transport::clientTLSConfig(*id, agentKey);
  if (!cfg) return cfg;
  std::lock_guard lock(mu);
  std::erase_if(cache, [](const Entry& e) { return e.id.expired(); });
  cache.push_front(Entry{id, agentKey, *cfg});
  if (cache.size() > keep) cache.pop_back();
  return cfg;
}

// Handshake and greeting of a remote session, on the connection's strand.
asio::awaitable<base::Result<transport::RemotePtr>> openOnStrand(base::Context ctx, identity::IdentityPtr id,
                                                                 transport::WsConnPtr ws, base::Bytes agentKey,
                                                                 std::chrono::nanoseconds handshakeTimeout) {
  transport::Stream s(ctx, ws);
  auto cfg = sessionTLSConfig(id, agentKey);
  if (!cfg) {
    s.Abort();
    co_return cfg.error();
  }
  auto tc = transport::TLSConn::New(*cfg, s);
  if (!tc) {
    s.Abort();
    co_return tc.error();
  }

  asio::steady_timer timer(s.get_executor(), handshakeTimeout);
  timer.async_wait([s](boost::system::error_code ec) {
    if (!ec) s.Abort();
  });
  base::Error err;
  try {
    err = co_await (*tc)->Handshake(ctx);
    if (!err) {
      std::uint8_t greeting = 0;
      transport::IoResult r = co_await (*tc)->Read(asio::buffer(&greeting, 1));
      if (r.err) {
        err = r.err;
      } else if (r.n != 1) {
        err = base::ErrEOF;
      } else if (greeting != session::sessionAccepted) {
        err = base::NewError("unexpected greeting " + base::HexPrefixed(greeting));
      }
    }
  } catch (...) {
    err = base::FromException("open", std::current_exception());
  }
  timer.cancel();

  if (err) {
    s.Abort();
    if (ctx.cancelled()) co_return ctx.err();
    // The computer refuses a key it does not hold with alert
    // bad_certificate. Under TLS 1.3 the client's handshake completes
    // before the computer has looked at the certificate, so the alert may
    // only show up at the greeting read.
    if (transport::peerRefusedCertificate(err)) co_return transport::ErrNotPaired;
    co_return err;
  }
  co_return transport::RemotePtr(std::make_shared<transport::tlsRemote>(std::move(*tc)));
}

}  // namespace

asio::awaitable<base::Result<transport::WsConnPtr>> Connect(base::Context ctx, Relay relay, std::string mode,
                                                            std::string agentID, ClientOptions opts) {
  auto ws =
      co_await transport::dialRelay(ctx, relay.URL, "/v1/" + mode + "/" + agentID, "Bearer " + relay.Token, opts.link);
  if (!ws) co_return ws.error();
  transport::WsConnPtr conn = *ws;
  conn->Bind(ctx);
  base::Error err;
  try {
    err = co_await transport::onStrand(conn->executor(), awaitReady(conn, opts));
  } catch (...) {
    conn->DropAsync();
    err = base::FromException("connect", std::current_exception());
  }
  if (err) co_return ctx.cancelled() ? ctx.err() : err;
  co_return conn;
}

asio::awaitable<PairResult> Client::Pair(base::Context ctx, pairing::Invite invite, std::string name) const {
  if (withoutTrailingSlash(invite.Relay) != withoutTrailingSlash(Relay.URL)) {
    co_return PairResult{{}, base::NewError("this QR code is for another relay (" + invite.Relay + ")")};
  }
  if (!Identity) co_return PairResult{{}, base::NewError("pairing: the client has no identity")};
  base::Context pctx =
      ctx.with_timeout(std::chrono::duration_cast<base::Context::Clock::duration>(options.pairingTimeout));
  PairResult out;
  auto ws = co_await Connect(pctx, Relay, "pair", identity::IDOf(invite.AgentKey), options);
  if (!ws) {
    out.err = ws.error();
  } else {
    transport::Strand ex = (*ws)->executor();
    out = co_await transport::onStrand(
        ex, pairOnStrand(pctx, Identity, *ws, std::move(invite), std::move(name), options.finishTimeout));
  }
  pctx.cancel();
  co_return out;
}

PairResult Client::PairBlocking(const base::Context& ctx, const pairing::Invite& invite,
                                const std::string& name) const {
  return runBlocking(Pair(ctx, invite, name), [](base::Error e) { return PairResult{{}, std::move(e)}; });
}

asio::awaitable<base::Result<transport::RemotePtr>> Client::Open(base::Context ctx, base::Bytes agentKey) const {
  if (!Identity) co_return base::NewError("open: the client has no identity");
  auto ws = co_await Connect(ctx, Relay, "connect", identity::IDOf(agentKey), options);
  if (!ws) co_return ws.error();
  transport::Strand ex = (*ws)->executor();
  co_return co_await transport::onStrand(
      ex, openOnStrand(ctx, Identity, *ws, std::move(agentKey), options.handshakeTimeout));
}

base::Result<transport::RemotePtr> Client::OpenBlocking(const base::Context& ctx, const base::Bytes& agentKey) const {
  return runBlocking(Open(ctx, agentKey),
                     [](base::Error e) { return base::Result<transport::RemotePtr>(std::move(e)); });
}

transport::PipeResult PipeBlocking(const base::Context& ctx, tcp::socket local, transport::RemotePtr remote,
                                   transport::PipeOptions opts) {
  auto failed = [](base::Error e) { return transport::PipeResult{{}, std::move(e)}; };
  if (!remote) return failed(base::NewError("pipe: no remote"));
  if (transport::OnRuntimeThread()) return failed(ErrOnRuntimeThread);
  auto moved = session::moveToStrand(std::move(local), remote->executor());
  if (!moved) {
    if (remote) remote->Abort();
    return failed(moved.error());
  }
  // Started on the remote's strand, where the whole pipe runs.
  const transport::Strand ex = remote->executor();
  transport::PipeResult res =
      transport::startFuture(ex, transport::Pipe(ctx, std::move(*moved), std::move(remote), opts), failed, "tunnel")
          .get();
  // A relay's close says why in its reason and code.
  res.err = transport::describe(res.err);
  return res;
}

transport::PipeResult PipeBlocking(const base::Context& ctx, int tcpFd, transport::RemotePtr remote,
                                   transport::PipeOptions opts) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error e = base::Wrap(base::FromCode(std::error_code(errno, std::system_category())), "local connection");
    ::close(tcpFd);
    if (remote) remote->Abort();
    return transport::PipeResult{{}, e};
  }
  tcp::socket sock(transport::IoContext());
  boost::system::error_code ec;
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), tcpFd, ec);
  if (ec) {
    ::close(tcpFd);
    if (remote) remote->Abort();
    return transport::PipeResult{{}, base::Wrap(base::FromCode(ec), "local connection")};
  }
  return PipeBlocking(ctx, std::move(sock), std::move(remote), opts);
}

}  // namespace kestrun::client
