// The agent: its relay control loop, remote sessions and pairing sessions.
//
// An Agent is built once from its Config, shared by reference among all
// tasks and kept for the life of the process. Its public operations are
// safe from any thread; Run blocks the calling thread (which must not be a
// runtime thread) and runs the loop on the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent/budget.hpp"
#include "agent/history.hpp"
#include "agent/nudges.hpp"
#include "agent/open_sessions.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "pairing/window.hpp"
#include "session/session_protocol.hpp"
#include "transport/pipe.hpp"
#include "transport/relay_dial.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::testing {
struct AgentProbe;
}

namespace kestrun::agent {

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The reason sent with the "reject" of a session that finds every place
  // for set-ups taken by peers that have spoken, or whose set-up was
  // dropped for a newer one before it reached the relay.
  static constexpr std::string_view busyReason = "the computer is busy setting up other sessions; try again shortly";

  // Tunable limits and times; the defaults are the product's. Tests pass
  // shorter ones.
  struct Options {
    // The relay link: keep-alive pings, reconnect waits, the dial's bound
    // and the incoming message limit.
    transport::Timings link{};
    // Bound on a remote session's set-up: the device list, the TLS
    // handshake and the greeting.
    std::chrono::nanoseconds handshakeTimeout = session::defaultHandshakeTimeout;
    // Bound on a whole pairing exchange.
    std::chrono::nanoseconds pairingTimeout = session::defaultPairingTimeout;
    // How long a refused or finished exchange waits for the peer's end.
    std::chrono::nanoseconds finishTimeout = transport::defaultFinishTimeout;
    // Bound on reaching the local server. It is on this computer: it
    // accepts at once or not at all; five seconds only covers a server that
    // is starting up.
    std::chrono::nanoseconds targetDialTimeout = std::chrono::seconds(5);
    // The byte pipe of each remote session.
    transport::PipeOptions pipe{};
    // Remote sessions between their "open" and their greeting (target
    // dial, session WebSocket, handshake). Each holds a connection to the
    // local server and a TLS handshake, so their number is bounded; when
    // all places are taken, the set-up that has waited longest without its
    // peer's first TLS record is dropped for the newcomer, and when every
    // peer has spoken further "open"s are turned away with a "reject".
    // Established sessions are not counted.
    std::size_t maxSettingUp = 64;
    // Pairing exchanges at once, from "open" to answer, with a budget of
    // their own (the same rules), so that pairing traffic never takes a
    // phone's place. A person pairs one phone at a time.
    std::size_t maxPairingSettingUp = 4;
    // Bound on a pairing exchange that starts while no pairing window is
    // open: its only answer is that pairing is not open, which a peer that
    // talks gets at once.
    std::chrono::nanoseconds closedPairingTimeout = std::chrono::seconds(10);
  };

  // What an agent is built from.
  struct Config {
    std::string RelayURL{};
    identity::IdentityPtr Identity{};
    std::shared_ptr<pairing::Store> Devices{};
    // Where each remote session that ends is recorded (optional).
    std::shared_ptr<agent::History> SessionHistory{};
    std::string Name{};
    // The local server sessions are forwarded to ("host:port") and its
    // protocol ("vnc", "rdp"), until SetTarget changes them.
    std::string Target{};
    std::string Proto{};
    std::function<void()> OnOnline{};  // optional: each time the control connection is up
    base::LogFunc Logf{};              // optional
    Options options{};
  };

  explicit Agent(Config config);

  const std::string RelayURL;
  const identity::IdentityPtr Identity;
  const std::shared_ptr<pairing::Store> Devices;
  const std::shared_ptr<agent::History> SessionHistory;
  const std::string Name;
  const std::function<void()> OnOnline;
  const base::LogFunc Logf;
  const Options options;

  // Runs the reconnect loop until ctx is cancelled; returns ctx's error.
  base::Error Run(const base::Context& ctx);

  bool Online() const { return online_.load(); }
  // A fresh pairing window (replacing the previous one) and its invite;
  // the phone paired through it stays paired for `pairFor` (zero: for good).
  base::Result<pairing::Invite> OpenPairing(std::chrono::nanoseconds pairFor = {});
  // Cancels the live sessions of a device; returns how many.
  std::size_t EndSessions(const std::string& fingerprint);
  // The established remote sessions, for the control channel.
  OpenSessions& openSessions() { return *open_; }
  // Waits a little for the sessions that Run stopped to end (each writes
  // its own history line), records every session still open as ended by
  // the agent's stop, and waits a little for the history lines under way.
  // Call once Run has returned, from a thread that may block.
  void RecordStop();
  void SetTarget(std::string target, std::string proto);
  // Reconnects at once (any thread): a control connection waiting for its
  // next retry dials now, a live one is pinged and re-dialled unless the
  // relay answers in time; the loop logs "reconnecting now: WHY" and its
  // backoff starts again. Nudges within a second of the last count as one.
  // Sessions are not touched.
  void ReconnectNow(std::string why) { nudges_->Post(std::move(why)); }
  std::pair<std::string, std::string> TargetInfo() const;

  void logf(std::string_view msg) const {
    if (Logf) Logf(msg);
  }

 private:
  friend struct AgentInternals;  // the session coroutines in remote_session.cpp
  // Reaches the operations below for the tests (testing/agent_probe.hpp).
  friend struct testing::AgentProbe;

  std::string sessionPath(const std::string& session) const;

  // The session table.
  std::uint64_t track(const std::string& fingerprint, std::function<void()> cancel);
  void untrack(const std::string& fingerprint, std::uint64_t id);

  // Clock correction learned from the relay (nanoseconds).
  std::int64_t clockOffset() const { return clock_offset_.load(); }
  // Remote sessions and pairings being set up now (see
  // Options::maxSettingUp and maxPairingSettingUp).
  std::size_t settingUp() { return budgets().remote->InUse(); }
  std::size_t pairingsSettingUp() { return budgets().pairing->InUse(); }

  // The package's own operations (coroutines on the runtime). Each ends
  // early when the awaiting coroutine is cancelled (an Asio cancellation
  // signal): Run cancels the loop, and each session through its own stop.

  // Opens a relay WebSocket on `path`, signed with RelayAuth at the
  // corrected time. A refusal "unauthorized: clock skew" that carries the
  // relay's time corrects clockOffset and is retried once.
  boost::asio::awaitable<base::Result<transport::WsConnPtr>> dial(std::string path);
  // The reconnect loop that Run waits for; returns base::ErrCanceled once
  // cancelled.
  boost::asio::awaitable<base::Error> runLoop();
  // One life of the control connection; returns why it ended.
  boost::asio::awaitable<base::Error> serveControl();
  // The read loop of the control connection: starts a session for each
  // "open" until a read fails, and returns that read's error.
  boost::asio::awaitable<base::Error> readControl(transport::WsConnPtr ws);
  // One remote session announced on `control` (which carries "reject").
  // Sessions are started detached: each holds its agent from the start,
  // and runs on its slot's stop's strand with that stop's signal bound.
  static boost::asio::awaitable<void> serveConnection(AgentPtr a, transport::WsConnPtr control, std::string session,
                                                      SetupSlot slot);
  // One pairing exchange; `control` carries the "reject" of an exchange
  // dropped before it reached the relay.
  static boost::asio::awaitable<void> servePairing(AgentPtr a, transport::WsConnPtr control, std::string session,
                                                   SetupSlot slot);
  // The TLS settings of remote sessions, built on first use: each session
  // brings its own device check (TLSConn::New).
  base::Result<std::shared_ptr<transport::TLSConfig>> sessionTLSConfig();

  mutable std::mutex mu_;
  std::string target_;
  std::string proto_;
  std::shared_ptr<pairing::Window> window_;
  std::map<std::string, std::map<std::uint64_t, std::function<void()>>> sessions_;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<transport::TLSConfig> session_tls_;
  std::atomic<std::int64_t> clock_offset_{0};
  std::atomic<bool> online_{false};

  // The places of sessions being set up, made from the options (shared
  // with the sessions' slots, which may outlive a test's agent).
  struct Budgets {
    std::shared_ptr<SetupBudget> remote;
    std::shared_ptr<SetupBudget> pairing;
  };
  Budgets budgets() const { return budgets_; }
  const Budgets budgets_;
  // The session tasks running now (see LiveSessions).
  std::shared_ptr<LiveSessions> live_ = std::make_shared<LiveSessions>();
  std::shared_ptr<Nudges> nudges_ = std::make_shared<Nudges>();
  // Hands the lines of sessions that end to SessionHistory.
  const std::shared_ptr<OpenSessions> open_;
};

}  // namespace kestrun::agent
