// The phone's side of the tunnel, played by the desktop client and the
// bench: pairing from an invite and opening remote sessions to a paired
// computer, through the relay with an access token.
//
// Every operation exists twice: as an awaitable (for code already running
// on the runtime) and as a blocking call for plain threads (…Blocking),
// which runs the awaitable on the runtime and waits. The blocking calls
// fail at once when called on a runtime thread.
//
// A desktop viewer connection is served like this, from a plain thread:
//
//   auto remote = client.OpenBlocking(ctx, agentKey);
//   if (!remote) return remote.error();
//   PipeResult r = PipeBlocking(ctx, acceptedFd, *remote);  // until either side ends
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "session/pairing_wire.hpp"
#include "session/session_protocol.hpp"
#include "transport/pipe.hpp"
#include "transport/relay_dial.hpp"
#include "transport/stream.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::client {

namespace asio = boost::asio;

// Where and how a client reaches the relay.
struct Relay {
  std::string URL;    // relay base URL (ws, wss, http or https)
  std::string Token;  // access token, sent as "Bearer " + Token, also when empty
};

// A client's tunables; the defaults are the product's.
struct ClientOptions {
  // The relay dial's bound and the incoming message limit (the ping and
  // reconnect values are the agent's).
  transport::Timings link{};
  // How long a client waits for the relay's "ready" after the upgrade. The
  // relay sends it as soon as the computer's end has joined; the computer
  // first reaches its local server and dials the relay, which takes well
  // under this.
  std::chrono::nanoseconds readyTimeout = std::chrono::seconds(20);
  // Bound on a remote session's handshake and greeting.
  std::chrono::nanoseconds handshakeTimeout = session::defaultHandshakeTimeout;
  // Bound on a whole pairing exchange.
  std::chrono::nanoseconds pairingTimeout = session::defaultPairingTimeout;
  // How long the end of a pairing exchange waits for the computer's side.
  std::chrono::nanoseconds finishTimeout = transport::defaultFinishTimeout;
};

// Dials "/v1/" + mode + "/" + agentID and waits up to opts.readyTimeout for a
// text message {"type":"ready"}, ignoring every other message. Returns the
// connection. A refusal is a RefusedError; a close by the relay before
// "ready" reads "relay closed the connection: REASON (CODE)"; when the wait
// times out the connection is dropped and the error is
// base::ErrDeadlineExceeded wrapped. Cancelling the awaiting coroutine (an
// Asio cancellation signal) drops the connection under way and fails with
// base::ErrCanceled.
asio::awaitable<base::Result<transport::WsConnPtr>> Connect(Relay relay, std::string mode, std::string agentID,
                                                            ClientOptions opts = {});

// The outcome of Pair: the computer's answer (when one came) and the error.
// An answer with "ok" false comes with an error of the answer's text.
struct PairResult {
  session::Response response;
  base::Error err;
};

class Client {
 public:
  using Options = ClientOptions;

  client::Relay Relay;
  identity::IdentityPtr Identity;  // the client's own key pair
  Options options;

  // Pairs with the computer of `invite`, showing `name` there. Fails with
  // "this QR code is for another relay (URL)" when the invite names another
  // relay (trailing "/" ignored), with "no answer from the computer: …" when
  // no answer line came, and with the computer's error text when it
  // refused. The whole exchange is bounded by options.pairingTimeout, and
  // ends early when the awaiting coroutine is cancelled. The blocking form
  // ends when ctx is cancelled (a connect it cut short fails with
  // ctx.err()).
  asio::awaitable<PairResult> Pair(pairing::Invite invite, std::string name) const;
  PairResult PairBlocking(const base::Context& ctx, const pairing::Invite& invite, const std::string& name) const;

  // Opens a remote session to the computer whose key is `agentKey` and reads
  // its greeting. Fails with ErrWrongAgent when the computer presents
  // another key (before any application byte), ErrNotPaired when it does
  // not hold this client's key, "unexpected greeting 0x…" for any greeting
  // but 1; handshake and greeting together are bounded by
  // options.handshakeTimeout.
  // The Remote lives on its own strand; hand it to Pipe or PipeBlocking,
  // which end it. Cancelling the awaiting coroutine ends the opening with
  // base::ErrCanceled. OpenBlocking fails with ctx.err() when ctx is
  // cancelled while it opens, and cancelling ctx later tears the Remote
  // down.
  asio::awaitable<base::Result<transport::RemotePtr>> Open(base::Bytes agentKey) const;
  base::Result<transport::RemotePtr> OpenBlocking(const base::Context& ctx, const base::Bytes& agentKey) const;
};

// Pipe for plain threads: takes over `local` (a connected TCP socket of any
// executor, or a connected TCP socket descriptor, which is then owned and
// closed here), moves it to the remote's strand and copies both ways until
// the session ends, or until ctx is cancelled, which aborts the remote. On
// a runtime thread it fails at once (closing `local`).
transport::PipeResult PipeBlocking(const base::Context& ctx, asio::ip::tcp::socket local, transport::RemotePtr remote,
                                   transport::PipeOptions opts = {});
transport::PipeResult PipeBlocking(const base::Context& ctx, int tcpFd, transport::RemotePtr remote,
                                   transport::PipeOptions opts = {});

}  // namespace kestrun::client
