#include "agent/budget.hpp"

#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include "transport/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrun::agent {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

void SessionStop::Stop() {
  requested_.store(true);
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void SessionStop::Revoke() {
  asio::post(strand_, [self = shared_from_this()] {
    self->revoked_ = true;
    if (auto p = std::move(self->pipe_)) p->Abort();
  });
}

void SessionStop::Spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> done) {
  // Bound and started on the strand, where the signal is emitted.
  asio::post(strand_, [self = shared_from_this(), task = std::move(task), done = std::move(done)]() mutable {
    // The handler holds this stop, and with it the signal, for as long as
    // the task runs.
    auto finished = [self, done = std::move(done)](std::exception_ptr e) { done(e); };
    asio::co_spawn(self->strand_, std::move(task), asio::bind_cancellation_slot(self->signal_.slot(), std::move(finished)));
    // A stop that came before the task was bound: the task has not begun,
    // and sees it at its first step.
    if (self->stopped_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool SessionStop::PipeStarts(transport::RemotePtr remote) {
  if (revoked_) return true;
  pipe_ = std::move(remote);
  return false;
}

struct SetupSlot::Entry {
  Entry(std::shared_ptr<SessionStop> s, std::string t) : stop(std::move(s)), tag(std::move(t)) {}
  const std::shared_ptr<SessionStop> stop;
  const std::string tag;
  const Clock::time_point since = Clock::now();
  std::atomic<bool> heard{false};
  std::atomic<bool> dropped{false};
  // Where the entry sits in the budget's list while it holds a place
  // (guarded by the budget's mutex).
  std::list<std::shared_ptr<Entry>>::iterator pos{};
  bool placed = false;
};

struct SetupSlot::Shared {
  explicit Shared(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  // The set-ups holding places, oldest first.
  std::list<std::shared_ptr<Entry>> places;
};

SetupSlot& SetupSlot::operator=(SetupSlot&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

std::shared_ptr<SessionStop> SetupSlot::stop() const { return entry_ ? entry_->stop : nullptr; }

void SetupSlot::heard() const {
  if (entry_) entry_->heard.store(true);
}

bool SetupSlot::dropped() const { return entry_ && entry_->dropped.load(); }

bool SetupSlot::release() {
  bool kept = true;
  if (budget_ && entry_) {
    std::lock_guard lock(budget_->mu);
    if (entry_->placed) {
      budget_->places.erase(entry_->pos);
      entry_->placed = false;
    } else {
      kept = !entry_->dropped.load();
    }
  }
  budget_.reset();
  entry_.reset();
  return kept;
}

SetupBudget::SetupBudget(std::size_t capacity) : st_(std::make_shared<SetupSlot::Shared>(capacity)) {}

std::optional<SetupBudget::Admission> SetupBudget::Take(std::shared_ptr<SessionStop> stop, std::string tag) {
  auto entry = std::make_shared<SetupSlot::Entry>(std::move(stop), std::move(tag));
  std::shared_ptr<SetupSlot::Entry> victim;
  {
    std::lock_guard lock(st_->mu);
    if (st_->capacity == 0) return std::nullopt;
    if (st_->places.size() >= st_->capacity) {
      // The oldest set-up whose peer has not spoken; the list is in the
      // order the places were taken.
      for (auto it = st_->places.begin(); it != st_->places.end(); ++it) {
        if (!(*it)->heard.load()) {
          victim = *it;
          break;
        }
      }
      if (!victim) return std::nullopt;
      victim->dropped.store(true);
      victim->placed = false;
      st_->places.erase(victim->pos);
    }
    entry->pos = st_->places.insert(st_->places.end(), entry);
    entry->placed = true;
  }
  Admission out{SetupSlot(st_, entry), std::nullopt};
  if (victim) {
    // The victim winds down by its own cancellation, on its own strand:
    // its pending operations fail there and it ends as at a deadline.
    if (victim->stop) victim->stop->Stop();
    out.dropped = Dropped{victim->tag, Clock::now() - victim->since};
  }
  return out;
}

std::size_t SetupBudget::InUse() const {
  std::lock_guard lock(st_->mu);
  return st_->places.size();
}

std::size_t SetupBudget::capacity() const { return st_->capacity; }

namespace {

// OpenSSL's message callback: the first handshake message from the peer
// (a ClientHello, whole) counts as its first record. A partial record
// does not: a peer that trickles a few bytes stays silent.
void onMessage(int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || arg == nullptr) return;
  static_cast<std::atomic<bool>*>(arg)->store(true);
}

}  // namespace

HearFirstRecord::HearFirstRecord(transport::TLSConn& tc, const SetupSlot& slot) : tc_(tc), entry_(slot.entry_) {
  if (!entry_) return;
  SSL* ssl = tc_.nativeHandle();
  SSL_set_msg_callback_arg(ssl, &entry_->heard);
  SSL_set_msg_callback(ssl, onMessage);
}

HearFirstRecord::~HearFirstRecord() {
  if (!entry_) return;
  SSL* ssl = tc_.nativeHandle();
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
}

LiveSessions::Ticket::Ticket(std::shared_ptr<LiveSessions> owner, std::shared_ptr<SessionStop> stop)
    : owner_(std::move(owner)) {
  if (!owner_) return;
  if (stop) {
    bool stopping = false;
    {
      std::lock_guard lock(owner_->mu_);
      pos_ = owner_->stops_.insert(owner_->stops_.end(), stop);
      listed_ = true;
      stopping = owner_->stopping_;
    }
    if (stopping) stop->Stop();
  }
  std::size_t n = owner_->n_.fetch_add(1) + 1;
  std::size_t high = owner_->high_.load();
  while (n > high && !owner_->high_.compare_exchange_weak(high, n)) {
  }
}

LiveSessions::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::move(o.owner_)), pos_(o.pos_), listed_(std::exchange(o.listed_, false)) {}

LiveSessions::Ticket& LiveSessions::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    leave();
    owner_ = std::move(o.owner_);
    pos_ = o.pos_;
    listed_ = std::exchange(o.listed_, false);
  }
  return *this;
}

void LiveSessions::Ticket::leave() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  owner_.reset();
  std::size_t now;
  {
    std::lock_guard lock(owner->mu_);
    if (listed_) {
      owner->stops_.erase(pos_);
      listed_ = false;
    }
    now = owner->n_.fetch_sub(1) - 1;
  }
  if (now == 0) owner->idle_.notify_all();
  owner->left(now);
}

void LiveSessions::StopAll() {
  std::vector<std::shared_ptr<SessionStop>> live;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& w : stops_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // Outside the lock: each only posts to its session's strand.
  for (auto& s : live) s->Stop();
}

void LiveSessions::Resume() {
  std::lock_guard lock(mu_);
  stopping_ = false;
}

bool LiveSessions::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return n_.load() == 0; });
}

void LiveSessions::left(std::size_t now) {
  // Most ends change nothing: a few sessions coming and going around a
  // steady number hand nothing back.
  if (now * 4 > high_.load()) return;
  // Sessions end on the runtime's threads. Anywhere else it is the runtime
  // destroying what was still pending as the process exits, when there is
  // nothing to hand back for and the file-work pool may be gone.
  if (!transport::OnRuntimeThread()) return;
  // One hand-back at a time; a burst that ends while one runs is covered
  // by it or by the next.
  if (trimming_.exchange(true)) return;
  high_.store(now);
  asio::post(transport::FileWork(), [self = shared_from_this()] {
    // Cleared first: a burst that ends while this one runs posts its own.
    self->trimming_.store(false);
#if defined(__GLIBC__)
    // Returns the free pages of every arena (each under its own lock, for
    // a moment).
    ::malloc_trim(0);
#endif
  });
}

}  // namespace kestrun::agent
