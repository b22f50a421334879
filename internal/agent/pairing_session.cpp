// The agent's side of pairing: the pairing window behind the invite, and
// the exchange with a phone that scanned it.
#include "agent/agent.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "pairing/window.hpp"
#include "session/pairing_wire.hpp"
#include "session/session_protocol.hpp"
#include "transport/bounded.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

namespace kestrun::agent {

namespace asio = boost::asio;

namespace {

const char* const malformedRequest = "malformed pairing request";
const char* const cannotSave = "the computer could not save the pairing";

using WindowReader = std::function<std::shared_ptr<pairing::Window>()>;

// The answer to a well-formed request from the phone whose key is
// `phoneKey`. `window` reads the agent's current pairing window.
session::Response redeem(Agent& a, const WindowReader& window, const session::Request& req,
                         const base::Bytes& phoneKey);

// The exchange over an open stream; the caller finishes the stream. An
// exchange dropped for a newer one (`slot`) ends without a line: that was
// logged where it was dropped. `cut` is why the pairing's bound ended it
// early, once it has.
asio::awaitable<void> exchange(Agent& a, const WindowReader& window, const base::Error& cut, transport::Stream s,
                               const std::string& tag, const SetupSlot& slot) {
  // The phone's key as it presented it; every key may pair.
  auto phoneKey = std::make_shared<base::Bytes>();
  auto cfg = transport::agentTLSConfig(*a.Identity, [phoneKey](const base::Bytes& key) {
    *phoneKey = key;
    return base::Error{};
  });
  if (!cfg) co_return;
  auto tc = transport::TLSConn::New(*cfg, s);
  if (!tc) co_return;
  // Failures cut off by the deadline report the deadline.
  auto fail = [&](const base::Error& e) {
    if (!slot.dropped()) a.logf("pairing " + tag + ": " + (cut ? cut : e).Message());
  };

  base::Error err;
  {
    HearFirstRecord hear(**tc, slot);
    err = co_await (*tc)->Handshake();
  }
  if (err) {
    fail(err);
    co_return;
  }
  auto line = co_await session::readLine(**tc, session::pairingLineLimit);
  if (!line) {
    fail(line.error());
    co_return;
  }

  session::Response answer{false, "", "", malformedRequest};
  if (auto req = session::Request::Decode(*line)) {
    // Saving the device is file work; the pairing deadline bounds the wait
    // for it (a job that is given up on still finishes by itself).
    auto out = std::make_shared<session::Response>(answer);
    AgentPtr owner = a.shared_from_this();
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    std::function<void()> job = [owner, window, req = std::move(*req), key = *phoneKey, out] {
      *out = redeem(*owner, window, req, key);
    };
    if (auto werr = co_await transport::RunFileWork(std::move(job))) {
      fail(werr);
      co_return;
    }
    answer = *out;
  }
  std::string text = answer.Encode();
  text.push_back('\n');
  (void)co_await (*tc)->Write(asio::buffer(text));
}

asio::awaitable<void> runPairing(Agent& a, WindowReader window, const base::Error& cut, transport::Stream s,
                                 std::string tag, const SetupSlot& slot) {
  try {
    co_await exchange(a, window, cut, s, tag, slot);
  } catch (const std::exception& e) {
    a.logf("pairing " + tag + ": " + e.what());
  }
  if (slot.dropped()) {
    s.Abort();
    co_return;
  }
  co_await s.Finish(a.options.finishTimeout);
}

// True while `w` may still be redeemed as far as its time goes (a window
// used up or closed by wrong secrets stays in place until it expires).
bool windowOpen(const std::shared_ptr<pairing::Window>& w) { return w && pairing::Clock::now() <= w->expires(); }

session::Response redeem(Agent& a, const WindowReader& window, const session::Request& req,
                         const base::Bytes& phoneKey) {
  std::shared_ptr<pairing::Window> w = window();
  if (!w) return session::Response{false, "", "", pairing::ErrClosed.Message()};
  // A secret that is not base64url cannot be any window's: it is refused
  // without counting as a try.
  auto secret = base::DecodeB64(req.Secret);
  if (!secret) return session::Response{false, "", "", pairing::ErrWrongSecret.Message()};
  const auto now = pairing::Clock::now();
  if (auto err = w->Redeem(*secret, now)) {
    a.logf("pairing refused: " + err.Message());
    return session::Response{false, "", "", err.Message()};
  }
  pairing::Device d{session::deviceName(req.Name), phoneKey, base::InLocal(now), {}};
  if (w->pairFor() > std::chrono::nanoseconds::zero())
    d.Expires = base::InLocal(now + std::chrono::duration_cast<pairing::Clock::duration>(w->pairFor()));
  base::Error err = a.Devices ? a.Devices->Add(d) : base::NewError("no device store");
  if (err) {
    a.logf("pairing: cannot save the device: " + err.Message());
    return session::Response{false, "", "", cannotSave};
  }
  a.logf("paired with " + base::Quote(d.Name) + " (" + identity::Fingerprint(phoneKey) + ")" +
         (d.Expires.zero() ? "" : " until " + base::FormatRFC3339(d.Expires)));
  return session::Response{true, a.Name, a.TargetInfo().second, ""};
}

}  // namespace

base::Result<pairing::Invite> Agent::OpenPairing(std::chrono::nanoseconds pairFor) {
  auto w = pairing::Window::NewWindow(pairing::Clock::now(), pairFor);
  if (!w) return w.error();
  std::string proto;
  {
    std::lock_guard lock(mu_);
    window_ = *w;
    proto = proto_;
  }
  return pairing::Invite{RelayURL, Identity->PublicKey(), (*w)->Secret(), Name, proto};
}

asio::awaitable<void> Agent::servePairing(AgentPtr a, transport::WsConnPtr control, std::string session,
                                          SetupSlot slot) {
  const std::string tag = session::shortID(session);
  WindowReader window = [a] {
    std::lock_guard lock(a->mu_);
    return a->window_;
  };
  // With no window open the only answer is that pairing is not open, which
  // a peer that talks has at once: such an exchange gets a short bound, so
  // that it cannot hold its place for the whole pairing time.
  std::chrono::nanoseconds limit = a->options.pairingTimeout;
  if (!windowOpen(window())) limit = std::min(limit, a->options.closedPairingTimeout);
  // The whole pairing, dial included, is bounded by `limit`; its end (or
  // the pairing's stop) drops the session's connection, which ends the
  // step under way.
  base::Error cut;
  std::optional<transport::Stream> stream;
  auto ended = [&cut, &stream](const base::Error& why) {
    cut = why;
    if (stream) stream->Abort();
  };
  // The pairing from its dial on; the stream it opens goes in `stream`, for
  // the bound to abort.
  auto run = [](AgentPtr a, WindowReader window, transport::WsConnPtr control, std::string session, std::string tag,
                const SetupSlot& slot, const base::Error& cut,
                std::optional<transport::Stream>& stream) -> asio::awaitable<void> {
    try {
      auto ws = co_await a->dial(a->sessionPath(session));
      if (!ws) {
        if (slot.dropped()) {
          // The relay still waits for this session: its peer is told now.
          co_await session::sendReject(control, session, std::string(busyReason));
        } else {
          a->logf("pairing " + tag + ": " + (cut ? cut : ws.error()).Message());
        }
      } else {
        transport::WsConnPtr conn = *ws;
        stream.emplace(conn);
        // The agent starts a pairing on a strand, which the dial keeps the
        // connection on: the exchange runs here. Started elsewhere, it
        // moves onto the connection's strand once.
        co_await transport::onStrand(conn->executor(), runPairing(*a, window, cut, *stream, tag, slot));
      }
    } catch (const std::exception& e) {
      a->logf("pairing " + tag + ": " + e.what());
    }
  };
  auto op = transport::BoundedVoid(run(a, window, control, session, tag, slot, cut, stream), limit, ended);
  (void)co_await std::move(op);
  // The slot goes with the exchange: a pairing is set-up from end to end.
  slot.release();
}

}  // namespace kestrun::agent
