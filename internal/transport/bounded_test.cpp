#include "transport/bounded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "testing/await.hpp"
#include "transport/runtime.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = asio::steady_timer::clock_type;

// What outlives every session of the test, one entry per session.
struct Ledger {
  std::atomic<int> finished{0};       // the session's coroutine returned
  std::atomic<int> ends{0};           // `end` ran
  std::atomic<int> endsAfterEnd{0};   // `end` ran once the session had finished
  std::atomic<int> cut{0};            // Bounded said it was cut short
  std::atomic<int> offStrand{0};      // `end` ran on another thread than the session
};

// A session's own state, freed the moment it finishes. `end` reaches it
// through a raw pointer, as a time-out's callback reached its session.
struct Session {
  Ledger* ledger;
  Strand strand;
  asio::steady_timer work;
  int ended = 0;
  Session(Ledger* l, const Strand& s) : ledger(l), strand(s), work(s) {}
};

// The operation: its work ends at `at`, about when the bound fires.
asio::awaitable<int> working(Session* s, Clock::time_point at) {
  s->work.expires_at(at);
  auto [ec] = co_await s->work.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 1 : 0;
}

// One session: its bound (a deadline, or a cancellation that a timer of
// its own emits) comes due at the moment its work does; it finishes and
// frees its state as soon as Bounded returns.
asio::awaitable<void> session(Ledger* ledger, Strand strand, std::chrono::nanoseconds jitter, bool byCancel,
                              std::shared_ptr<asio::cancellation_signal> cancel) {
  auto s = std::make_unique<Session>(ledger, strand);
  const auto due = Clock::now() + 2ms;
  asio::steady_timer canceller(strand);
  if (byCancel) {
    canceller.expires_at(due);
    canceller.async_wait([cancel](boost::system::error_code ec) {
      if (!ec) CancelTerminal(*cancel);
    });
  }
  Session* raw = s.get();
  std::function<void(const base::Error&)> end = [raw](const base::Error&) {
    if (raw->ledger->finished.load() != 0) raw->ledger->endsAfterEnd.fetch_add(1);
    if (!raw->strand.running_in_this_thread()) raw->ledger->offStrand.fetch_add(1);
    ++raw->ended;
    raw->ledger->ends.fetch_add(1);
    raw->work.cancel();
  };
  auto bounded = Bounded(working(raw, due + jitter), byCancel ? 0ns : std::chrono::nanoseconds(2ms), end);
  auto r = co_await std::move(bounded);
  if (r.cut) ledger->cut.fetch_add(1);
  EXPECT_LE(s->ended, 1);
  EXPECT_EQ(static_cast<bool>(r.cut), s->ended == 1);
  if (r.cut) {
    EXPECT_TRUE(r.cut.Is(byCancel ? base::ErrCanceled : base::ErrDeadlineExceeded)) << r.cut.Message();
  }
  ledger->finished.fetch_add(1);
  s.reset();
  canceller.cancel();
}

// Many sessions whose deadline (or cancellation) fires just as their work
// ends, on every runtime thread at once: each ends exactly once, `end`
// runs on the session's own strand and never after the session has
// finished (under the sanitizers, nothing touches a session already
// freed), and both ways of ending occur.
TEST(Bounded, ABoundFiringAsItsSessionEndsTouchesNothingGone) {
  constexpr int n = 2000;
  std::vector<Ledger> ledgers(n);
  std::vector<std::future<std::optional<bool>>> done;
  done.reserve(n);
  for (int i = 0; i < n; ++i) {
    Strand strand = asio::make_strand(IoContext());
    // From 40 µs early to 40 µs late, in steps of 10.
    const auto jitter = std::chrono::microseconds(10 * (i % 9) - 40);
    const bool byCancel = i % 2 == 1;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    // The session's coroutine is bound to the signal its canceller emits;
    // both live on the session's strand.
    auto p = std::make_shared<std::promise<std::optional<bool>>>();
    done.push_back(p->get_future());
    asio::post(strand, [p, strand, jitter, byCancel, cancel, l = &ledgers[i]] {
      asio::co_spawn(strand, session(l, strand, jitter, byCancel, cancel),
                     asio::bind_cancellation_slot(cancel->slot(), [p, cancel](std::exception_ptr e) {
                       if (e) {
                         p->set_exception(e);
                       } else {
                         p->set_value(true);
                       }
                     }));
    });
  }
  for (auto& f : done) testing::Wait(f, 60s);
  int cut = 0, whole = 0;
  for (int i = 0; i < n; ++i) {
    const Ledger& l = ledgers[i];
    EXPECT_EQ(l.finished.load(), 1) << i;
    EXPECT_EQ(l.endsAfterEnd.load(), 0) << "session " << i << "'s end ran after it had finished";
    EXPECT_EQ(l.offStrand.load(), 0) << "session " << i << "'s end ran beside it, on another thread";
    EXPECT_EQ(l.ends.load(), l.cut.load()) << i;
    (l.cut.load() != 0 ? cut : whole)++;
  }
  // The jitter puts both outcomes in play; on any machine some sessions
  // have their bound come first and some their work.
  EXPECT_GT(cut, 0);
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace kestrun::transport
