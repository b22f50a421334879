// The agent's accounting of its sessions: the places for sessions being
// set up (one budget for remote sessions, one for pairings), which set-up
// gives its place up when they are all taken, and the count of live
// session tasks that tells when the memory they used can go back to the
// system.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <list>
#include <mutex>

#include <boost/asio/cancellation_signal.hpp>

#include "transport/pipe.hpp"
#include "transport/tls.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::agent {

// How one session is ended from outside, through Asio's cancellation. The
// session's coroutine runs on `strand` with `signal` bound to it (Spawn);
// Stop() (the budget dropping the set-up, the agent stopping) emits a
// terminal cancellation there, which ends the operation under way: each
// stage of a session bounds its work with transport::Bounded, which closes
// the stage's connection first. Revoke() (its device was removed) aborts
// the session's pipe, at once when it runs, or as soon as it starts. Both
// may be called from any thread and post to the strand, where everything
// else of this type lives; nothing waits.
class SessionStop : public std::enable_shared_from_this<SessionStop> {
 public:
  explicit SessionStop(transport::Strand strand) : strand_(std::move(strand)) {}

  const transport::Strand& strand() const { return strand_; }
  void Stop();
  void Revoke();
  // Whether Stop() has been asked for, from any thread (for tests and logs).
  bool stopRequested() const { return requested_.load(); }

  // Starts `task` on the strand with the signal bound to it; a Stop()
  // that came first reaches it as soon as it starts. `done` gets the
  // task's exception, if any.
  void Spawn(boost::asio::awaitable<void> task, std::function<void(std::exception_ptr)> done);

  // On the strand: the pipe that Revoke() aborts, for as long as it runs.
  // True when the session was revoked already (the caller aborts `remote`
  // itself then).
  bool PipeStarts(transport::RemotePtr remote);
  void PipeEnded() { pipe_.reset(); }

 private:
  const transport::Strand strand_;
  boost::asio::cancellation_signal signal_;  // on the strand
  std::atomic<bool> requested_{false};
  bool stopped_ = false;  // on the strand
  bool revoked_ = false;  // on the strand
  transport::RemotePtr pipe_;
};

// One session's place among those being set up. It carries the set-up's
// SessionStop, which the budget stops when it drops the set-up to make
// room for a newer one.
// The place is given back by release() or when the slot is destroyed. A
// slot is used by its session's coroutine only; heard() may also come from
// the TLS layer on the session's strand.
class SetupSlot {
 public:
  SetupSlot() = default;
  SetupSlot(SetupSlot&& o) noexcept = default;
  SetupSlot& operator=(SetupSlot&& o) noexcept;
  SetupSlot(const SetupSlot&) = delete;
  SetupSlot& operator=(const SetupSlot&) = delete;
  ~SetupSlot() { release(); }

  // The set-up's stop (none for a slot outside any budget).
  std::shared_ptr<SessionStop> stop() const;
  // The peer's first TLS record has arrived: from now on this set-up is
  // never dropped for another.
  void heard() const;
  // True once the budget has dropped this set-up for a newer one (it is
  // then stopped, or about to be).
  bool dropped() const;
  // Gives the place back. False when the set-up had been dropped: its
  // place went to another, and it must not go on.
  bool release();

 private:
  friend class SetupBudget;
  friend class HearFirstRecord;
  struct Entry;
  struct Shared;
  SetupSlot(std::shared_ptr<Shared> budget, std::shared_ptr<Entry> entry)
      : budget_(std::move(budget)), entry_(std::move(entry)) {}
  std::shared_ptr<Shared> budget_;
  std::shared_ptr<Entry> entry_;
};

// A bounded number of places for sessions being set up. Each holds a
// connection to the local server or a TLS handshake, so "open"s whose
// peers then stay silent must not take an unbounded number, nor keep
// well-behaved peers out: when every place is taken, the set-up that has
// waited longest without its peer's first TLS record (a real phone sends
// it at once) is dropped and its place goes to the newcomer. Peers that
// have spoken keep their places; when all have, newcomers are turned away.
// Safe from any thread.
class SetupBudget {
 public:
  explicit SetupBudget(std::size_t capacity);

  // The set-up a newcomer's place was taken from.
  struct Dropped {
    std::string tag;                  // its log tag
    std::chrono::nanoseconds silent;  // how long it had waited
  };
  struct Admission {
    SetupSlot slot;
    std::optional<Dropped> dropped;  // set when the place was made by dropping one
  };
  // A place for the set-up tagged `tag` (for log lines), stopped through
  // `stop` if it is dropped. nullopt when every place is taken by a set-up
  // whose peer has spoken.
  std::optional<Admission> Take(std::shared_ptr<SessionStop> stop, std::string tag);

  // Places taken now.
  std::size_t InUse() const;
  std::size_t capacity() const;

 private:
  std::shared_ptr<SetupSlot::Shared> st_;
};

// Tells `slot` when the peer's first TLS record reaches `tc`, for as long
// as the guard lives (destroy it before `tc` goes, or when the handshake is
// over). Construct and destroy it on the connection's strand.
class HearFirstRecord {
 public:
  HearFirstRecord(transport::TLSConn& tc, const SetupSlot& slot);
  ~HearFirstRecord();
  HearFirstRecord(const HearFirstRecord&) = delete;
  HearFirstRecord& operator=(const HearFirstRecord&) = delete;

 private:
  transport::TLSConn& tc_;
  std::shared_ptr<SetupSlot::Entry> entry_;
};

// The agent's session tasks, being set up or established; each holds a
// Ticket for its life, through which StopAll ends them all when the agent
// stops (and a ticket taken while stopping stops its session at once,
// until Resume). When their
// number falls to a quarter of the most there have been since the memory
// was last handed back (to none at all, from one), what the allocator kept
// for them goes back to the system, on the file-work pool and not on an I/O
// thread: a burst of sessions otherwise leaves the agent holding its peak
// for good, also when a session stays open through the burst.
class LiveSessions : public std::enable_shared_from_this<LiveSessions> {
 public:
  // Held by a session task for its whole life.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<LiveSessions> owner, std::shared_ptr<SessionStop> stop);
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }

   private:
    void leave();
    std::shared_ptr<LiveSessions> owner_;
    std::list<std::weak_ptr<SessionStop>>::iterator pos_{};
    bool listed_ = false;
  };

  std::size_t count() const { return n_.load(); }
  // Stops every session that holds a ticket now or takes one before Resume.
  void StopAll();
  void Resume();
  // Waits, at most `limit`, until no session holds a ticket; false when
  // some still do. Call from a thread that may block.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void left(std::size_t now);
  std::atomic<std::size_t> n_{0};  // falls under mu_, for WaitIdle
  std::atomic<std::size_t> high_{0};  // the most since the last hand-back
  std::atomic<bool> trimming_{false};
  std::mutex mu_;
  std::condition_variable idle_;  // n_ fell to 0
  std::list<std::weak_ptr<SessionStop>> stops_;  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
};

}  // namespace kestrun::agent
