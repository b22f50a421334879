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
#include "transport/bounded.hpp"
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
// strand, which the relay connection it opens then shares. Cancelling
// `ctx` cancels `a` (an Asio cancellation signal); an operation it ends
// reports base::ErrCanceled, which comes back as ctx's own reason.
template <class T, class Fail>
T runBlocking(const base::Context& ctx, asio::awaitable<T> a, Fail fail) {
  if (transport::OnRuntimeThread()) return fail(ErrOnRuntimeThread);
  return transport::runUntilCancelled(ctx, asio::make_strand(transport::IoContext()), std::move(a), fail, "tunnel");
}

// ctx's reason in place of a cancellation it caused.
base::Error ctxReason(const base::Context& ctx, base::Error err) {
  if (err && err.Is(base::ErrCanceled) && ctx.cancelled()) return ctx.err();
  return err;
}

// The wait for "ready", on the connection's strand.
asio::awaitable<base::Error> readyLoop(transport::WsConnPtr ws, ClientOptions opts) {
  std::string msg;
  // Each turn consumes one message; the bound ends the loop at the latest.
  for (;;) {
    auto kind = co_await ws->Read(msg, opts.link.readLimit);
    if (!kind) {
      ws->Drop();
      co_return transport::describe(kind.error());
    }
    if (*kind != transport::MsgKind::text) continue;
    if (auto m = transport::decodeControl(msg); m && m->Type == "ready") co_return base::Error{};
  }
}

// The wait for "ready", bounded by opts.readyTimeout: the time-out (or a
// cancellation) drops the connection, which ends the pending read.
asio::awaitable<base::Error> awaitReady(transport::WsConnPtr ws, ClientOptions opts) {
  auto bounding = transport::Bounded(readyLoop(ws, opts), opts.readyTimeout, [ws](const base::Error&) { ws->Drop(); });
  auto r = co_await std::move(bounding);
  if (r.cut.Is(base::ErrDeadlineExceeded)) co_return base::Wrap(base::ErrDeadlineExceeded, "waiting for the relay's ready");
  if (r.cut) co_return r.cut;
  co_return r.value;
}

// The pairing exchange over an open stream (the caller finishes it).
asio::awaitable<PairResult> pairExchange(const identity::Identity& id, transport::Stream s,
                                         const pairing::Invite& invite, const std::string& name) {
  PairResult out;
  auto cfg = transport::clientTLSConfig(id, invite.AgentKey);
  if (!cfg) co_return PairResult{{}, cfg.error()};
  auto tc = transport::TLSConn::New(*cfg, s);
  if (!tc) co_return PairResult{{}, tc.error()};
  if (auto e = co_await (*tc)->Handshake()) co_return PairResult{{}, e};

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

asio::awaitable<PairResult> pairOnStrand(identity::IdentityPtr id, transport::Stream s, pairing::Invite invite,
                                         std::string name, std::chrono::nanoseconds finish) {
  PairResult out;
  try {
    out = co_await pairExchange(*id, s, invite, name);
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

// The handshake and the greeting.
asio::awaitable<base::Error> greeted(transport::TLSConnPtr tc) {
  base::Error err;
  try {
    err = co_await tc->Handshake();
    if (!err) {
      std::uint8_t greeting = 0;
      transport::IoResult r = co_await tc->Read(asio::buffer(&greeting, 1));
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
  co_return err;
}

// Handshake and greeting of a remote session, on the connection's strand.
asio::awaitable<base::Result<transport::RemotePtr>> openOnStrand(identity::IdentityPtr id, transport::WsConnPtr ws,
                                                                 base::Bytes agentKey,
                                                                 std::chrono::nanoseconds handshakeTimeout) {
  transport::Stream s(ws);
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

  // The time-out aborts the stream, and the handshake reports what that
  // did to it; a cancellation reports itself.
  auto bounding = transport::Bounded(greeted(*tc), handshakeTimeout, [s](const base::Error&) { s.Abort(); });
  auto r = co_await std::move(bounding);
  base::Error err = r.value;

  if (err) {
    s.Abort();
    if (r.cut.Is(base::ErrCanceled)) co_return base::ErrCanceled;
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

asio::awaitable<base::Result<transport::WsConnPtr>> Connect(Relay relay, std::string mode, std::string agentID,
                                                            ClientOptions opts) {
  auto ws = co_await transport::dialRelay(relay.URL, "/v1/" + mode + "/" + agentID, "Bearer " + relay.Token, opts.link);
  if (!ws) co_return ws.error();
  transport::WsConnPtr conn = *ws;
  base::Error err;
  try {
    err = co_await transport::onStrand(conn->executor(), awaitReady(conn, opts));
  } catch (...) {
    conn->DropAsync();
    err = base::FromException("connect", std::current_exception());
  }
  if (err) co_return err;
  co_return conn;
}

namespace {

// The pairing from the relay's "ready" on; the stream it opens goes in
// `stream`, for the pairing's bound to abort. A connect cut short reports
// why (`cut`).
asio::awaitable<PairResult> pairing(Client c, pairing::Invite invite, std::string name, const base::Error& cut,
                                    std::optional<transport::Stream>& stream) {
  auto ws = co_await Connect(c.Relay, "pair", identity::IDOf(invite.AgentKey), c.options);
  if (!ws) co_return PairResult{{}, cut ? cut : ws.error()};
  stream.emplace(*ws);
  transport::Strand ex = (*ws)->executor();
  co_return co_await transport::onStrand(
      ex, pairOnStrand(c.Identity, *stream, std::move(invite), std::move(name), c.options.finishTimeout));
}

// The Remote of a blocking Open: cancelling the caller's context aborts it,
// for as long as it lives.
class boundRemote final : public transport::Remote {
 public:
  explicit boundRemote(transport::RemotePtr inner) : inner_(std::move(inner)) {}
  void Bind(const base::Context& ctx) {
    std::weak_ptr<transport::Remote> weak = inner_;
    reg_ = ctx.on_cancel([weak] {
      if (auto r = weak.lock()) r->Abort();
    });
  }
  transport::Strand executor() const override { return inner_->executor(); }
  void Abort() override { inner_->Abort(); }
  asio::awaitable<base::Error> Close() override { return inner_->Close(); }
  asio::awaitable<base::Error> CloseWrite() override { return inner_->CloseWrite(); }
  asio::awaitable<transport::IoResult> Read(asio::mutable_buffer buf) override { return inner_->Read(buf); }
  asio::awaitable<transport::IoResult> Write(asio::const_buffer data) override { return inner_->Write(data); }

 private:
  transport::RemotePtr inner_;
  base::Context::Registration reg_;
};

}  // namespace

asio::awaitable<PairResult> Client::Pair(pairing::Invite invite, std::string name) const {
  if (withoutTrailingSlash(invite.Relay) != withoutTrailingSlash(Relay.URL)) {
    co_return PairResult{{}, base::NewError("this QR code is for another relay (" + invite.Relay + ")")};
  }
  if (!Identity) co_return PairResult{{}, base::NewError("pairing: the client has no identity")};
  // The whole exchange is bounded by the pairing time-out; its end (or a
  // cancellation) aborts the stream, or ends the connect under way.
  base::Error cut;
  std::optional<transport::Stream> stream;
  auto ended = [&cut, &stream](const base::Error& why) {
    cut = why;
    if (stream) stream->Abort();
  };
  auto op = transport::Bounded(pairing(*this, std::move(invite), std::move(name), cut, stream), options.pairingTimeout,
                               ended);
  auto r = co_await std::move(op);
  co_return std::move(r.value);
}

PairResult Client::PairBlocking(const base::Context& ctx, const pairing::Invite& invite,
                                const std::string& name) const {
  PairResult r = runBlocking(ctx, Pair(invite, name), [](base::Error e) { return PairResult{{}, std::move(e)}; });
  r.err = ctxReason(ctx, std::move(r.err));
  return r;
}

asio::awaitable<base::Result<transport::RemotePtr>> Client::Open(base::Bytes agentKey) const {
  if (!Identity) co_return base::NewError("open: the client has no identity");
  auto ws = co_await Connect(Relay, "connect", identity::IDOf(agentKey), options);
  if (!ws) co_return ws.error();
  transport::Strand ex = (*ws)->executor();
  co_return co_await transport::onStrand(ex, openOnStrand(Identity, *ws, std::move(agentKey), options.handshakeTimeout));
}

base::Result<transport::RemotePtr> Client::OpenBlocking(const base::Context& ctx, const base::Bytes& agentKey) const {
  auto r = runBlocking(ctx, Open(agentKey),
                       [](base::Error e) { return base::Result<transport::RemotePtr>(std::move(e)); });
  if (!r) return ctxReason(ctx, r.error());
  auto bound = std::make_shared<boundRemote>(std::move(*r));
  bound->Bind(ctx);
  return transport::RemotePtr(std::move(bound));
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
      transport::runUntilCancelled(ctx, ex, transport::Pipe(std::move(*moved), std::move(remote), opts), failed, "tunnel");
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
