// The agent's side of a remote session: reach the local server, open the
// session's relay WebSocket, admit only paired phones over TLS, greet, and
// copy bytes until either side ends.
#include "agent/agent.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/target_dial.hpp"
#include "base/format.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "session/session_protocol.hpp"
#include "transport/bounded.hpp"
#include "transport/pipe.hpp"
#include "transport/relay_dial.hpp"
#include "transport/runtime.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::agent {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

std::string errOrDone(const base::Error& err) { return err ? err.Message() : "closed normally"; }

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
// until the awaiting coroutine is cancelled, when `cut` says why. Await it
// on a strand.
using DeviceList = base::Result<std::vector<pairing::Device>>;
asio::awaitable<DeviceList> devicesNow(std::shared_ptr<pairing::Store> store, const base::Error& cut) {
  if (!store) co_return DeviceList(std::vector<pairing::Device>{});
  auto out = std::make_shared<DeviceList>(std::vector<pairing::Device>{});
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<void()> job = [store, out] { *out = store->Devices(); };
  base::Error err = co_await transport::RunFileWork(std::move(job));
  if (err && cut) err = cut;
  if (err) co_return DeviceList(base::Wrap(err, "reading the paired devices"));
  co_return std::move(*out);
}

// A device whose pairing has run out is refused as an unpaired one, with
// a reason of its own for the log.
base::Error expiredError(const pairing::Device& d) {
  return base::WrapWithText(transport::errNotPaired, "pairing expired at " + base::FormatRFC3339(d.Expires));
}

bool outOfDescriptors(const base::Error& err) {
  return err.Is(std::errc::too_many_files_open) || err.Is(std::errc::too_many_files_open_in_system);
}

}  // namespace

// The coroutines of a session that reach the agent's session table.
struct AgentInternals {
  // What the set-up hands on to the pipe.
  struct SetUp {
    base::Error err;
    base::Result<transport::TLSConnPtr> tc = base::NewError("no TLS connection");
    pairing::Device device;
    std::string fp;
    std::uint64_t id = 0;  // in the session table, 0 when not tracked
    bool quiet = false;    // ended without a line (dropped, or no TLS)
    bool said = false;     // err already says why it was cut short
  };
  static asio::awaitable<void> runSession(AgentPtr a, transport::WsConnPtr ws, tcp::socket sock, std::string tag,
                                          SetupSlot slot);
  static asio::awaitable<SetUp> setUp(AgentPtr a, transport::Stream s, tcp::socket& sock, const std::string& tag,
                                      SetupSlot& slot, const base::Error& cut);
};

// The set-up up to the greeting, bounded by the handshake time-out: the
// read of the device list, the TLS handshake, the second look-up and the
// greeting. `cut` is why the bound (or a stop) ended it early, once it has.
asio::awaitable<AgentInternals::SetUp> AgentInternals::setUp(AgentPtr a, transport::Stream s, tcp::socket& sock,
                                                             const std::string& tag, SetupSlot& slot,
                                                             const base::Error& cut) {
  SetUp out;
  // A set-up dropped for a newer one ends at once and without a line (the
  // line that dropped it said so): its peer has sent nothing to answer.
  auto dropped = [&] {
    if (!slot.dropped()) return false;
    closeSocket(sock);
    s.Abort();
    out.quiet = true;
    return true;
  };

  // The handshake's check runs on this strand and must not read the disk:
  // it looks the phone up in the store as read here, on the file-work pool.
  auto snapshot = std::make_shared<DeviceList>(co_await devicesNow(a->Devices, cut));
  if (dropped()) co_return out;
  if (!*snapshot && cut) {
    closeSocket(sock);
    out.err = snapshot->error();
    out.said = true;
    co_return out;
  }
  auto device = std::make_shared<pairing::Device>();
  transport::VerifyFunc verify = [snapshot, device](const base::Bytes& key) -> base::Error {
    if (!*snapshot) return snapshot->error();
    const pairing::Device* d = pairing::FindDevice(**snapshot, key);
    if (d == nullptr) return transport::errNotPaired;
    if (d->Expired(std::chrono::system_clock::now())) return expiredError(*d);
    *device = *d;
    return {};
  };
  auto cfg = a->sessionTLSConfig();
  out.tc = cfg ? transport::TLSConn::New(*cfg, s, std::move(verify)) : base::Result<transport::TLSConnPtr>(cfg.error());
  if (!out.tc) {
    closeSocket(sock);
    s.Abort();
    out.quiet = true;
    co_return out;
  }
  transport::TLSConn& tc = **out.tc;

  base::Error err;
  {
    HearFirstRecord hear(tc, slot);
    err = co_await tc.Handshake();
  }
  if (dropped()) co_return out;
  // Tracked before the greeting, then looked up once more: a device removed
  // while this session was being set up (its EndSessions may have run before
  // the session was tracked) is refused here instead of slipping through.
  if (!err) {
    out.fp = device->Fingerprint();
    std::shared_ptr<SessionStop> stop = slot.stop();
    out.id = a->track(out.fp, [stop] {
      if (stop) stop->Revoke();
    });
    DeviceList now = co_await devicesNow(a->Devices, cut);
    if (!now) {
      err = now.error();
    } else if (const pairing::Device* d = pairing::FindDevice(*now, device->Key); d == nullptr) {
      err = transport::errNotPaired;
    } else if (d->Expired(std::chrono::system_clock::now())) {
      err = expiredError(*d);
    }
  }
  if (!err) {
    // Set up: from here on the session no longer counts against the limit
    // (given back before the greeting, so a peer that has it may open the
    // next session at once). A set-up dropped just as its peer spoke has
    // lost its place and goes no further.
    if (!slot.release()) {
      a->untrack(out.fp, out.id);
      out.id = 0;
      closeSocket(sock);
      s.Abort();
      out.quiet = true;
      co_return out;
    }
    static constexpr std::uint8_t greeting[1] = {session::sessionAccepted};
    err = (co_await tc.Write(asio::buffer(greeting))).err;
  }
  out.err = err;
  out.device = *device;
  co_return out;
}

// Everything after the session WebSocket is open, on its strand: the TLS
// stream, the target socket and the pipe all live there.
asio::awaitable<void> AgentInternals::runSession(AgentPtr a, transport::WsConnPtr ws, tcp::socket sock,
                                                 std::string tag, SetupSlot slot) {
  const Agent::Options& opts = a->options;
  transport::Stream s(ws);
  std::shared_ptr<SessionStop> stop = slot.stop();

  // The bound covers everything up to the greeting, the read of the device
  // list included: a disk that does not answer refuses the session in time
  // instead of holding it. Its end, or the session's stop, aborts the
  // stream, which ends the handshake under way.
  base::Error cut;
  auto bounding = transport::Bounded(setUp(a, s, sock, tag, slot, cut), opts.handshakeTimeout,
                                     [&cut, s](const base::Error& why) {
                                       cut = why;
                                       s.Abort();
                                     });
  auto bounded = co_await std::move(bounding);
  SetUp& up = bounded.value;
  if (up.quiet) co_return;
  base::Error err = up.err;
  // A handshake cut off by its deadline (or by the agent stopping) reports
  // why, not the dropped connection it saw.
  if (err && cut && !up.said) err = cut;
  if (err) {
    if (up.id != 0) a->untrack(up.fp, up.id);
    closeSocket(sock);
    a->logf("session " + tag + ": refused: " + err.Message());
    co_await s.Finish(opts.finishTimeout);
    co_return;
  }

  a->logf("session " + tag + ": " + up.device.Name + " connected");
  transport::PipeOptions pipeOpts = opts.pipe;
  pipeOpts.counters = std::make_shared<transport::PipeCounters>();
  // Ended from the control channel as a revocation ends it.
  const std::uint64_t listed = a->openSessions().Open(
      {tag, up.device.Name, up.fp, base::NowLocal(), pipeOpts.counters, [stop] {
         if (stop) stop->Revoke();
       }});
  auto remote = std::make_shared<transport::tlsRemote>(std::move(*up.tc));
  // Revoked since it was tracked: the pipe ends as soon as it starts.
  if (stop && stop->PipeStarts(remote)) remote->Abort();
  transport::PipeResult r = co_await transport::Pipe(std::move(sock), remote, pipeOpts);
  if (stop) stop->PipeEnded();
  r.err = transport::describe(r.err);
  a->logf("session " + tag + ": " + up.device.Name + " ended after " + base::DurationText(toMillis(r.stats.Duration)) +
          " (" + r.stats.String() + "); " + errOrDone(r.err));
  const bool agentStopping = stop && stop->stopRequested();
  (void)a->openSessions().Close(listed, endReason(agentStopping, bool(r.err)), base::NowLocal());
  a->untrack(up.fp, up.id);
}

base::Result<std::shared_ptr<transport::TLSConfig>> Agent::sessionTLSConfig() {
  std::lock_guard lock(mu_);
  if (session_tls_) return session_tls_;
  // No check of its own: every session passes its own to TLSConn::New.
  auto cfg = transport::agentTLSConfig(*Identity, nullptr);
  if (!cfg) return cfg;
  session_tls_ = *cfg;
  return session_tls_;
}

asio::awaitable<void> Agent::serveConnection(AgentPtr a, transport::WsConnPtr controlConn, std::string session,
                                             SetupSlot slot) {
  const std::string tag = session::shortID(session);
  try {
    const std::string target = a->TargetInfo().first;
    // The session is started on a strand of its own and stays there: the
    // target socket is opened on it and the relay dial keeps its
    // connection on it, so the whole session is this one coroutine.
    auto here = co_await asio::this_coro::executor;
    const transport::Strand* strand = transport::OnRuntimeThread() ? here.target<transport::Strand>() : nullptr;
    if (strand == nullptr) {
      // Started elsewhere (not the agent's own control loop): move once.
      co_await transport::onStrand(asio::make_strand(transport::IoContext()),
                                   serveConnection(a, controlConn, session, std::move(slot)));
      co_return;
    }
    const transport::Strand dialStrand = *strand;
    // The target dial has its own bound, and the session's stop cuts it
    // short: a set-up dropped for a newer one gives its connection up at
    // once. Else a target that never answers (a full backlog) would keep
    // every dropped set-up's connection for the whole bound, as many as
    // "open"s come in that time, however few places there are.
    base::Result<tcp::socket> sock = base::NewError("dropped before its target dial");
    base::Error cut;
    if (!slot.dropped()) {
      auto dialling = transport::Bounded(dialTarget(dialStrand, target, a->options.targetDialTimeout), {}, {});
      auto dialled = co_await std::move(dialling);
      sock = std::move(dialled.value);
      cut = dialled.cut;
    }
    // A set-up dropped before it reached the relay tells the relay, which
    // still waits for it, that its peer is turned away.
    if (slot.dropped()) {
      if (sock) closeSocket(*sock);
      co_await session::sendReject(controlConn, session, std::string(busyReason));
      co_return;
    }
    // Cut short by the agent stopping: the session goes no further, as its
    // relay dial would refuse.
    if (cut) {
      if (sock) closeSocket(*sock);
      a->logf("session " + tag + ": " + base::Wrap(cut, "dial tcp " + target).Message());
      co_return;
    }
    if (!sock) {
      if (outOfDescriptors(sock.error())) {
        // Not the local server's fault: this process (or the system) has
        // no descriptor left for the connection.
        a->logf("session " + tag + ": cannot connect to " + target +
                ", out of file descriptors: " + sock.error().Message());
        co_await session::sendReject(controlConn, session, "the computer has run out of file descriptors");
      } else {
        a->logf("session " + tag + ": cannot reach " + target + ": " + sock.error().Message());
        co_await session::sendReject(controlConn, session, "nothing is listening on " + target);
      }
      co_return;
    }

    auto ws = co_await a->dial(a->sessionPath(session));
    if (!ws) {
      closeSocket(*sock);
      if (slot.dropped()) {
        co_await session::sendReject(controlConn, session, std::string(busyReason));
      } else {
        a->logf("session " + tag + ": " + ws.error().Message());
      }
      co_return;
    }
    // From here on the whole session lives on the WebSocket's strand.
    transport::WsConnPtr conn = *ws;
    auto local = session::moveToStrand(std::move(*sock), conn->executor());
    if (!local) {
      conn->DropAsync();
      a->logf("session " + tag + ": " + local.error().Message());
      co_return;
    }
    // The dial kept the connection on this strand, so this runs in place.
    co_await transport::onStrand(conn->executor(),
                                 AgentInternals::runSession(a, conn, std::move(*local), tag, std::move(slot)));
  } catch (const std::exception& e) {
    a->logf("session " + tag + ": " + e.what());
  }
}

}  // namespace kestrun::agent
