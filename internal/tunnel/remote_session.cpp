// The agent's side of a remote session: reach the local server, open the
// session's relay WebSocket, admit only paired phones over TLS, greet, and
// copy bytes until either side ends.
#include "tunnel/agent.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/relay_dial.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/session_protocol.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/tls.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::tunnel {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// The local server is on this computer: it accepts at once or not at all.
// Five seconds only covers a server that is starting up.
constexpr auto dialTimeout = 5s;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string errOrDone(const base::Error& err) { return err ? err.Message() : "closed normally"; }

// host and port of "host:port" or "[v6]:port".
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// What a target dial shares with its timer; all of it lives on one strand.
struct TargetDial {
  explicit TargetDial(const Strand& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  bool timedOut = false;
};

// A TCP connection to `target`, at most dialTimeout. Runs on `ex`, where
// the socket lives.
asio::awaitable<base::Result<tcp::socket>> dialTarget(Strand ex, std::string target) {
  const std::string where = "dial tcp " + target;
  std::string host, port;
  if (!splitHostPort(target, host, port)) co_return base::NewError(where + ": missing port in address");
  auto d = std::make_shared<TargetDial>(ex);
  d->timer.expires_after(dialTimeout);
  d->timer.async_wait([d](boost::system::error_code ec) {
    if (ec) return;
    d->timedOut = true;
    d->resolver.cancel();
    boost::system::error_code ignored;
    d->sock.close(ignored);
  });
  base::Error err;
  auto connectFailed = [&](boost::system::error_code ec) {
    return base::Wrap(d->timedOut ? base::NewError("i/o timeout") : base::FromCode(ec), where + ": connect");
  };
  if (auto literal = literalEndpoint(host, port)) {
    // An address needs no lookup (which would go through the resolver's
    // own thread).
    auto [cec] = co_await d->sock.async_connect(*literal, tuple_awaitable);
    if (cec) err = connectFailed(cec);
  } else {
    auto [rec, results] = co_await d->resolver.async_resolve(host, port, tuple_awaitable);
    if (rec) {
      err = base::Wrap(d->timedOut ? base::NewError("i/o timeout") : base::FromCode(rec), where + ": lookup");
    } else {
      auto [cec, ep] = co_await asio::async_connect(d->sock, results, tuple_awaitable);
      if (cec) err = connectFailed(cec);
    }
  }
  d->timer.cancel();
  if (err) co_return err;
  // Remote desktops are interactive: small writes must not wait.
  boost::system::error_code ignored;
  d->sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(d->sock);
}

// Durations in session logs are shown to the millisecond (half away from
// zero).
std::chrono::nanoseconds toMillis(std::chrono::nanoseconds d) {
  auto ms = (d.count() + (d.count() >= 0 ? 500000 : -500000)) / 1000000;
  return std::chrono::milliseconds(ms);
}

void closeSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// devices.json as it is now, read on the file-work pool; waits at most
// until ctx is cancelled. Await it on a strand.
using DeviceList = base::Result<std::vector<pairing::Device>>;
asio::awaitable<DeviceList> devicesNow(base::Context ctx, std::shared_ptr<pairing::Store> store) {
  if (!store) co_return DeviceList(std::vector<pairing::Device>{});
  auto out = std::make_shared<DeviceList>(std::vector<pairing::Device>{});
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<void()> job = [store, out] { *out = store->Devices(); };
  base::Error err = co_await RunFileWork(ctx, std::move(job));
  if (err) co_return DeviceList(base::Wrap(err, "reading the paired devices"));
  co_return std::move(*out);
}

// A read of devices.json started ahead, so that it runs while the session
// dials; its result arrives on `strand`. `ctx` bounds the read; the
// session cancels it once it no longer waits for it.
struct PendingDevices {
  PendingDevices(const Strand& s, base::Context c)
      : wake(s, std::chrono::steady_clock::time_point::max()), ctx(std::move(c)) {}
  std::optional<DeviceList> list;
  asio::steady_timer wake;  // cancelled when the list arrives
  base::Context ctx;
};

asio::awaitable<void> fetchDevices(std::shared_ptr<PendingDevices> p, std::shared_ptr<pairing::Store> store) {
  p->list = co_await devicesNow(p->ctx, std::move(store));
  p->wake.cancel();
}

std::shared_ptr<PendingDevices> startDeviceRead(const base::Context& ctx, std::shared_ptr<pairing::Store> store,
                                                const Strand& strand) {
  auto p = std::make_shared<PendingDevices>(strand, ctx.child());
  asio::co_spawn(strand, fetchDevices(p, std::move(store)), asio::detached);
  return p;
}

// Cancels a pending read on every way out of the session's set-up.
struct AbandonRead {
  std::shared_ptr<PendingDevices> p;
  ~AbandonRead() {
    if (p) p->ctx.cancel();
  }
};

// The pending list, waiting at most until `ctx` is cancelled. Runs on the
// pending read's strand.
asio::awaitable<DeviceList> awaitDevices(std::shared_ptr<PendingDevices> p, base::Context ctx) {
  auto reg = ctx.on_cancel([p] { asio::post(p->wake.get_executor(), [p] { p->wake.cancel(); }); });
  // Each turn ends with the list or with ctx.
  while (!p->list && !ctx.cancelled()) (void)co_await p->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!p->list) co_return DeviceList(base::Wrap(ctx.err(), "reading the paired devices"));
  co_return *p->list;
}

bool outOfDescriptors(const base::Error& err) {
  return err.Is(std::errc::too_many_files_open) || err.Is(std::errc::too_many_files_open_in_system);
}

// Everything after the session WebSocket is open, on its strand: the TLS
// stream, the target socket and the pipe all live there.
asio::awaitable<void> runSession(AgentPtr a, base::Context ctx, WsConnPtr ws, tcp::socket sock, std::string tag,
                                 std::shared_ptr<PendingDevices> devices, SetupSlot slot) {
  Stream s(ctx, ws);
  // The deadline covers everything up to the greeting, the waits for the
  // device list included: a disk that does not answer refuses the session
  // in time instead of holding it.
  base::Context hctx = ctx.with_timeout(std::chrono::duration_cast<base::Context::Clock::duration>(handshakeTimeout));

  // The handshake's check runs on this strand and must not read the disk:
  // it looks the phone up in the store as read while the session dialled.
  auto snapshot = std::make_shared<DeviceList>(co_await awaitDevices(devices, hctx));
  devices->ctx.cancel();
  if (!*snapshot && hctx.cancelled()) {
    closeSocket(sock);
    a->logf("session " + tag + ": refused: " + snapshot->error().Message());
    co_await s.Finish(finishTimeout);
    co_return;
  }
  auto device = std::make_shared<pairing::Device>();
  VerifyFunc verify = [snapshot, device](const base::Bytes& key) -> base::Error {
    if (!*snapshot) return snapshot->error();
    const pairing::Device* d = pairing::FindDevice(**snapshot, key);
    if (d == nullptr) return errNotPaired;
    *device = *d;
    return {};
  };
  auto cfg = a->sessionTLSConfig();
  base::Result<TLSConnPtr> tc = cfg ? TLSConn::New(*cfg, s, std::move(verify)) : base::Result<TLSConnPtr>(cfg.error());
  if (!tc) {
    closeSocket(sock);
    s.Abort();
    co_return;
  }

  base::Error err = co_await (*tc)->Handshake(hctx);
  // Tracked before the greeting, then looked up once more: a device removed
  // while this session was being set up (its EndSessions may have run before
  // the session was tracked) is refused here instead of slipping through.
  base::Context sctx = ctx.child();
  std::string fp;
  std::uint64_t id = 0;
  if (!err) {
    fp = device->Fingerprint();
    id = a->track(fp, [sctx] { sctx.cancel(); });
    DeviceList now = co_await devicesNow(hctx, a->Devices);
    if (!now) {
      err = now.error();
    } else if (pairing::FindDevice(*now, device->Key) == nullptr) {
      err = errNotPaired;
    }
  }
  if (!err) {
    // Set up: from here on the session no longer counts against the limit
    // (given back before the greeting, so a peer that has it may open the
    // next session at once).
    slot.release();
    static constexpr std::uint8_t greeting[1] = {sessionAccepted};
    err = (co_await (*tc)->Write(asio::buffer(greeting))).err;
  }
  // A handshake cut off by its deadline (or by the agent stopping) reports
  // why, not the dropped connection it saw.
  if (err && hctx.cancelled()) err = hctx.err();
  hctx.cancel();
  if (err) {
    if (id != 0) a->untrack(fp, id);
    sctx.cancel();
    closeSocket(sock);
    a->logf("session " + tag + ": refused: " + err.Message());
    co_await s.Finish(finishTimeout);
    co_return;
  }

  a->logf("session " + tag + ": " + device->Name + " connected");
  PipeResult r = co_await Pipe(sctx, std::move(sock), sessionRemote(std::move(*tc)));
  a->logf("session " + tag + ": " + device->Name + " ended after " + base::DurationText(toMillis(r.stats.Duration)) +
          " (" + r.stats.String() + "); " + errOrDone(r.err));
  a->untrack(fp, id);
  sctx.cancel();
}

}  // namespace

base::Result<std::shared_ptr<TLSConfig>> Agent::sessionTLSConfig() {
  std::lock_guard lock(mu_);
  if (session_tls_) return session_tls_;
  // No check of its own: every session passes its own to TLSConn::New.
  auto cfg = agentTLSConfig(*Identity, nullptr);
  if (!cfg) return cfg;
  session_tls_ = *cfg;
  return session_tls_;
}

asio::awaitable<void> Agent::serveConnection(AgentPtr a, base::Context ctx, WsConnPtr controlConn,
                                             std::string session, SetupSlot slot) {
  const std::string tag = shortID(session);
  try {
    const std::string target = a->TargetInfo().first;
    // The session stays on the strand it was started on (the relay dial
    // below keeps its connection there too), so it never changes threads.
    auto here = co_await asio::this_coro::executor;
    const Strand* strand = OnRuntimeThread() ? here.target<Strand>() : nullptr;
    Strand dialStrand = strand ? *strand : asio::make_strand(IoContext());
    auto devices = startDeviceRead(ctx, a->Devices, dialStrand);
    AbandonRead abandon{devices};
    auto sock = co_await onStrand(dialStrand, dialTarget(dialStrand, target));
    if (!sock) {
      if (outOfDescriptors(sock.error())) {
        // Not the local server's fault: this process (or the system) has
        // no descriptor left for the connection.
        a->logf("session " + tag + ": cannot connect to " + target + ", out of file descriptors: " +
                sock.error().Message());
        co_await sendReject(controlConn, session, "the computer has run out of file descriptors");
      } else {
        a->logf("session " + tag + ": cannot reach " + target + ": " + sock.error().Message());
        co_await sendReject(controlConn, session, "nothing is listening on " + target);
      }
      co_return;
    }

    auto ws = co_await a->dial(ctx, a->sessionPath(session));
    if (!ws) {
      closeSocket(*sock);
      a->logf("session " + tag + ": " + ws.error().Message());
      co_return;
    }
    // From here on the whole session lives on the WebSocket's strand.
    WsConnPtr conn = *ws;
    auto local = moveToStrand(std::move(*sock), conn->executor());
    if (!local) {
      conn->DropAsync();
      a->logf("session " + tag + ": " + local.error().Message());
      co_return;
    }
    if (!(conn->executor() == dialStrand)) {
      // The pending read reports to the dial strand; a session on another
      // strand reads the list afresh.
      devices->ctx.cancel();
      devices = startDeviceRead(ctx, a->Devices, conn->executor());
      abandon.p = devices;
    }
    co_await onStrand(conn->executor(),
                      runSession(a, ctx, conn, std::move(*local), tag, std::move(devices), std::move(slot)));
  } catch (const std::exception& e) {
    a->logf("session " + tag + ": " + e.what());
  }
}

}  // namespace kestrun::tunnel
