// The agent's relay loop: the authorized dial with clock-skew correction,
// the reconnect loop and one life of the control connection.
#include "agent/agent.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/format.hpp"
#include "transport/bounded.hpp"
#include "session/session_protocol.hpp"
#include "transport/relay_dial.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::agent {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using SysClock = std::chrono::system_clock;

// The relay's exact answer to a request signed with a time it does not
// accept. Only this text, with the relay's Date, triggers the correction.
constexpr std::string_view clockSkewReason = "unauthorized: clock skew";
// The status of the close the agent sends when the relay stops answering
// pings: going away.
constexpr std::uint16_t closeGoingAway = 1001;

using Limits = std::numeric_limits<std::int64_t>;

std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? Limits::max() : Limits::min();
  return d;
}

std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  if (__builtin_add_overflow(a, b, &d)) return b > 0 ? Limits::max() : Limits::min();
  return d;
}

std::int64_t NanosSinceEpoch(SysClock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// |d| to the nearest second, halves away from zero; the most negative value
// counts as the largest positive one, and results that do not fit saturate.
nanoseconds AbsToSecond(std::int64_t d) {
  std::int64_t a = d == Limits::min() ? Limits::max() : (d < 0 ? -d : d);
  constexpr std::int64_t second = 1'000'000'000;
  std::int64_t r = a % second;
  if (r * 2 < second) return nanoseconds(a - r);
  if (a > Limits::max() - (second - r)) return nanoseconds(Limits::max());
  return nanoseconds(a + (second - r));
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Waits for `d` or for the awaiting coroutine to be cancelled; true when
// cancelled. A nudge (one pending already, or one that comes) ends the
// wait early too. Runs on the caller's executor, which must be a strand.
asio::awaitable<bool> Sleep(nanoseconds d, Nudges* nudges = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  struct Unwake {
    Nudges* n;
    ~Unwake() {
      if (n) n->SetWaker({});
    }
  } unwake{nudges};
  if (nudges) {
    std::weak_ptr<asio::steady_timer> weak = timer;
    nudges->SetWaker([weak, ex] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (nudges->Pending()) co_return cancelled(co_await asio::this_coro::cancellation_state);
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return cancelled(co_await asio::this_coro::cancellation_state);
}

// The keep-alive: pings the relay every pingInterval. When a ping fails,
// closes the connection with 1001 "ping timeout" and drops it soon after,
// which makes the read it is raced with fail, and waits for that. Ends,
// without an exception, when the race cancels it; a ping cut short that way
// closes nothing.
asio::awaitable<void> KeepAlive(transport::WsConnPtr ws, transport::Timings t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(t.pingInterval));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    base::Error err = co_await ws->Ping(t.pingTimeout);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (err) break;
  }
  // The relay is not answering: its answer to the close is not waited for.
  (void)co_await ws->CloseSilentPeer(closeGoingAway, "ping timeout");
  // The read may fail, and the race cancel this task, while the close is
  // still under way; that cancel is not delivered again to the wait below.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// After a nudge on a live control connection: a ping answered in time
// keeps it (and the nudge is spent); otherwise the connection is dropped,
// with the nudge left for the loop to log and re-dial at once.
asio::awaitable<void> CheckAfterNudge(transport::WsConnPtr ws, std::shared_ptr<Nudges> nudges, transport::Timings t) {
  base::Error err = co_await ws->Ping(t.pingTimeout);
  if (!err) {
    (void)nudges->Take();
    co_return;
  }
  ws->Drop();
}

// Runs a session task while it holds its place among the live ones. A
// cancelled operation of the task returns its error instead of throwing,
// so that the session always logs and cleans up as it ends.
asio::awaitable<void> holding(LiveSessions::Ticket, asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

// Durations in log lines about set-ups are shown to the millisecond (half
// away from zero).
nanoseconds toMillis(nanoseconds d) {
  auto ms = (d.count() + (d.count() >= 0 ? 500000 : -500000)) / 1000000;
  return std::chrono::milliseconds(ms);
}

// A session ID as a log line shows it: quoted, and cut at the longest valid
// length (with the full length) so that a huge one does not flood the log.
std::string quotedSessionID(std::string_view session) {
  if (session.size() <= session::maxSessionID) return base::Quote(session);
  return base::Quote(session.substr(0, session::maxSessionID)) + "... (" + std::to_string(session.size()) + " bytes)";
}

// Where a detached session coroutine's failure goes: a session logs its
// own, so only what escaped it arrives here.
struct SessionDone {
  AgentPtr a;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      a->logf(std::string("session task failed: ") + x.what());
    } catch (...) {
      a->logf("session task failed");
    }
  }
};

// Why a life of the control connection ended by an exception, as an error.
base::Error fromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return base::NewError(std::string("unexpected failure: ") + x.what());
  } catch (...) {
    return base::NewError("unexpected failure");
  }
}

}  // namespace

Agent::Agent(Config config)
    : RelayURL(std::move(config.RelayURL)),
      Identity(std::move(config.Identity)),
      Devices(std::move(config.Devices)),
      SessionHistory(std::move(config.SessionHistory)),
      Name(std::move(config.Name)),
      OnOnline(std::move(config.OnOnline)),
      Logf(std::move(config.Logf)),
      options(config.options),
      target_(std::move(config.Target)),
      proto_(std::move(config.Proto)),
      budgets_{std::make_shared<SetupBudget>(options.maxSettingUp),
               std::make_shared<SetupBudget>(options.maxPairingSettingUp)},
      open_(std::make_shared<OpenSessions>(SessionHistory, Logf)) {}

std::string Agent::sessionPath(const std::string& session) const {
  return "/v1/agent/" + Identity->ID() + "/session/" + session;
}

void Agent::SetTarget(std::string target, std::string proto) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
  proto_ = std::move(proto);
}

std::pair<std::string, std::string> Agent::TargetInfo() const {
  std::lock_guard lock(mu_);
  return {target_, proto_};
}

std::uint64_t Agent::track(const std::string& fingerprint, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  std::uint64_t id = ++next_id_;
  sessions_[fingerprint][id] = std::move(cancel);
  return id;
}

void Agent::untrack(const std::string& fingerprint, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(fingerprint);
  if (it == sessions_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) sessions_.erase(it);
}

std::size_t Agent::EndSessions(const std::string& fingerprint) {
  std::map<std::uint64_t, std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(fingerprint);
    if (it == sessions_.end()) return 0;
    cancels.swap(it->second);
    sessions_.erase(it);
  }
  // Called outside the lock, so that a cancel that untracks at once cannot
  // deadlock.
  for (auto& [id, cancel] : cancels) {
    if (cancel) cancel();
  }
  return cancels.size();
}

asio::awaitable<base::Result<transport::WsConnPtr>> Agent::dial(std::string path) {
  auto self = weak_from_this().lock();
  bool retried = false;
  for (;;) {
    auto now = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        nanoseconds(SatAdd(NanosSinceEpoch(SysClock::now()), clock_offset_.load()))));
    auto auth = Identity->RelayAuth(path, now);
    if (!auth) co_return auth.error();
    auto r = co_await transport::dialRelay(RelayURL, path, std::move(*auth), options.link);
    if (r.ok() || retried) co_return r;
    const auto* refused = r.error().As<transport::RefusedError>();
    if (refused == nullptr || refused->Reason != clockSkewReason || refused->RelayTime == SysClock::time_point{}) {
      co_return r;
    }
    std::int64_t offset = SatSub(NanosSinceEpoch(refused->RelayTime), NanosSinceEpoch(SysClock::now()));
    clock_offset_.store(offset);
    logf("this computer's clock is " + base::DurationText(AbsToSecond(offset)) +
         " off the relay's; using the relay's time (setting the clock right fixes this for good)");
    retried = true;
  }
}

asio::awaitable<base::Error> Agent::serveControl() {
  auto self = weak_from_this().lock();
  if (!self) co_return base::NewError("the agent is not held by an AgentPtr");
  const std::string id = Identity->ID();
  auto dialled = co_await dial("/v1/agent/" + id);
  if (!dialled) co_return dialled.error();
  transport::WsConnPtr ws = std::move(*dialled);
  // The connection is dropped, without a close handshake, on every way out
  // (the agent stopping drops it through the race below).
  struct DropOnExit {
    transport::WsConnPtr ws;
    ~DropOnExit() { ws->DropAsync(); }
  } drop_on_exit{ws};

  // `online` goes false on every way out (an exception included).
  struct Offline {
    std::atomic<bool>& online;
    ~Offline() { online.store(false); }
  } offline{online_};
  online_.store(true);
  logf("online as " + id + " (" + base::Quote(Name) + "), forwarding to " + TargetInfo().first);
  // A nudge while online: a ping answered in time keeps the connection;
  // else it is dropped, and the loop re-dials at once.
  (void)nudges_->Take();
  nudges_->SetWaker([weak = std::weak_ptr<transport::WsConn>(ws), nudges = nudges_, t = options.link] {
    auto w = weak.lock();
    if (!w) return;
    asio::co_spawn(w->executor(), CheckAfterNudge(w, nudges, t), asio::detached);
  });
  struct Unwake {
    std::shared_ptr<Nudges> n;
    ~Unwake() { n->SetWaker({}); }
  } unwake{nudges_};
  if (OnOnline) OnOnline();

  // The read loop raced with the keep-alive, both on the connection's
  // strand: the keep-alive ends with the read (whose error ends this life
  // of the connection), and a failed ping ends the read by closing. The
  // agent stopping drops the connection, which ends the read.
  auto race = [](AgentPtr a, transport::WsConnPtr w) -> asio::awaitable<base::Error> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (a->readControl(w) || KeepAlive(w, a->options.link));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return base::NewError("the keep-alive ended before the read");  // it ends only when cancelled
  };
  auto raced = transport::Bounded(race(self, ws), {}, [ws](const base::Error&) { ws->Drop(); });
  auto r = co_await transport::onStrand(ws->executor(), std::move(raced));
  co_return transport::describe(r.value);
}

asio::awaitable<base::Error> Agent::readControl(transport::WsConnPtr ws) {
  auto self = shared_from_this();
  // What escapes the loop is its error: the race waits for a read that
  // succeeds in ending, and the keep-alive beside it would go on.
  try {
    const Budgets budgets = this->budgets();
    // The log of each kind of session: while every place stays taken, the
    // first "open" turned away and the first set-up dropped are logged,
    // the rest are not.
    struct Crowding {
      const char* kind;    // "session", "pairing"
      const char* plural;  // "sessions", "pairings"
      bool busy = false;
      bool dropping = false;
    };
    Crowding remote{"session", "sessions"};
    Crowding pairing{"pairing", "pairings"};
    std::string msg;
    for (;;) {
      auto kind = co_await ws->Read(msg, options.link.readLimit);
      if (!kind) co_return kind.error();
      if (*kind != transport::MsgKind::text) continue;
      auto m = transport::decodeControl(msg);
      if (!m || m->Type != "open" || m->Session.empty()) continue;
      if (!session::validSessionID(m->Session)) {
        logf("ignoring \"open\" for session " + quotedSessionID(m->Session) +
             ": not a session ID (1 to 128 letters, digits, \"-\" and \"_\")");
        continue;
      }
      const bool pair = m->Mode == "pair";
      SetupBudget& budget = pair ? *budgets.pairing : *budgets.remote;
      Crowding& crowd = pair ? pairing : remote;
      const std::string tag = session::shortID(m->Session);
      // Sessions are not tied to this connection: each runs on a strand of
      // its own, stopped through its SessionStop (by the budget, the agent
      // stopping, or its device's revocation), and owns the agent from the
      // start.
      auto stop = std::make_shared<SessionStop>(asio::make_strand(transport::IoContext()));
      auto taken = budget.Take(stop, tag);
      if (!taken) {
        if (!crowd.busy) {
          crowd.busy = true;
          logf(std::string(crowd.kind) + " " + tag + ": turned away: " + std::to_string(budget.capacity()) + " " +
               crowd.plural + " are being set up; more are turned away without a line until one has finished");
        }
        // Awaited here: a relay that sends "open"s faster than it reads the
        // answers is slowed down instead of queueing them without end.
        co_await session::sendReject(ws, m->Session, std::string(busyReason));
        continue;
      }
      crowd.busy = false;
      if (!taken->dropped) {
        crowd.dropping = false;
      } else if (!crowd.dropping) {
        crowd.dropping = true;
        logf(std::string(crowd.kind) + " " + tag + ": all " + std::to_string(budget.capacity()) + " places for " +
             crowd.plural + " being set up are taken; dropped " + crowd.kind + " " + taken->dropped->tag +
             ", whose peer had sent nothing in " + base::DurationText(toMillis(taken->dropped->silent)) +
             "; more silent ones are dropped without a line until a place is free");
      }
      LiveSessions::Ticket ticket(live_, stop);
      if (pair) {
        stop->Spawn(holding(std::move(ticket), servePairing(self, ws, m->Session, std::move(taken->slot))),
                    SessionDone{self});
      } else {
        stop->Spawn(holding(std::move(ticket), serveConnection(self, ws, m->Session, std::move(taken->slot))),
                    SessionDone{self});
      }
    }
  } catch (...) {
    co_return fromException(std::current_exception());
  }
}

asio::awaitable<base::Error> Agent::runLoop() {
  // Stopping the agent cancels this coroutine: every step then returns an
  // error, and the loop ends at its next check.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = weak_from_this().lock();
  const nanoseconds firstWait = options.link.firstWait;
  nanoseconds backoff = firstWait;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    base::Error err;
    // Whatever goes wrong in one life of the control connection, the loop
    // goes on: an agent that stopped here would stay offline for good.
    std::exception_ptr failure;
    try {
      err = co_await serveControl();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) err = fromException(failure);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return base::ErrCanceled;
    // A live connection that a nudge found silent was dropped for it.
    if (auto why = nudges_->Take()) {
      logf("reconnecting now: " + *why);
      backoff = firstWait;
      continue;
    }
    nanoseconds lasted = std::chrono::steady_clock::now() - start;
    nanoseconds wait = lasted > options.link.resetAfter ? firstWait : backoff;
    logf("relay control connection lost: " + err.Message() + "; retrying in " + base::DurationText(wait));
    if (co_await Sleep(wait, nudges_.get())) co_return base::ErrCanceled;
    // A nudge ends the wait, and the backoff starts again.
    if (auto why = nudges_->Take()) {
      logf("reconnecting now: " + *why);
      backoff = firstWait;
      continue;
    }
    backoff = std::min(wait * 2, options.link.backoffMax);
  }
}

base::Error Agent::Run(const base::Context& ctx) {
  if (transport::OnRuntimeThread()) return base::NewError("Agent::Run called on a runtime thread");
  // Sessions outlive the loop that starts them and hold their agent.
  if (weak_from_this().expired()) return base::NewError("Agent::Run needs an agent held by an AgentPtr");
  // ctx reaches the loop as a cancellation signal on the loop's strand, and
  // every session through its own stop.
  struct Stopper {
    explicit Stopper(transport::Strand s) : strand(std::move(s)) {}
    transport::Strand strand;
    asio::cancellation_signal signal;
  };
  auto stopper = std::make_shared<Stopper>(asio::make_strand(transport::IoContext()));
  live_->Resume();
  auto done = asio::co_spawn(stopper->strand, runLoop(),
                             asio::bind_cancellation_slot(stopper->signal.slot(), asio::use_future));
  auto reg = ctx.on_cancel([stopper, live = live_] {
    asio::post(stopper->strand, [stopper] { stopper->signal.emit(asio::cancellation_type::terminal); });
    live->StopAll();
  });
  base::Error err;
  try {
    err = done.get();
  } catch (const std::exception& e) {
    err = base::NewError(std::string("agent: ") + e.what());
  }
  reg.reset();
  // Stopped: why, as the caller's context says.
  if (ctx.cancelled()) return ctx.err();
  return err;
}

}  // namespace kestrun::agent
