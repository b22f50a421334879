/*
 * Keeps the app's picture of the agent, the daemon's registration and the login item, and tells
 * its observers after updates. A request goes through perform to a worker, where call blocks, and
 * the reply returns through the main queue to a callback that writes the fields. refresh sends
 * four such requests; end and revoke send one and refresh once the agent has agreed. The daemon
 * takes a separate path through readDaemon and changeDaemon, which share a counter so that a
 * finished change is not overwritten by a read begun before it.
 */
#include "model/model.hpp"

#include "model/control_error.hpp"
#include "model/expiry.hpp"

namespace kestrun::app {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list)
    if (x == s) return true;
  return false;
}

}  // namespace

// The message starts as the "not running" line, so there is something to show until the first
// status reply. The login item's status is read right here, on the calling thread.
Model::Model(ModelParts parts, ModelOptions opts)
    : parts_(std::move(parts)),
      opts_(std::move(opts)),
      message_(ErrUnavailable.Message()),
      expires_(Clock::now()),
      login_(parts_.loginItem->Status() == ServiceStatus::enabled) {}

std::shared_ptr<Model> Model::Create(ModelParts parts, ModelOptions opts) {
  // The shared_ptr must exist before refresh and readDaemon run, since both call weak_from_this.
  // The timer below holds only a weak pointer, so polling does not keep the Model alive.
  std::shared_ptr<Model> m(new Model(std::move(parts), std::move(opts)));
  m->refresh();
  m->readDaemon();
  std::weak_ptr<Model> weak = m;
  m->parts_.queues->Every(m->opts_.pollInterval, [weak] {
    if (auto self = weak.lock()) {
      self->refresh();
      self->readDaemon();
    }
  });
  return m;
}

void Model::changed() {
  // An observer must not call Observe from here: growing the vector would invalidate this loop.
  for (const auto& fn : observers_) fn();
}

void Model::fail(const Request& req, const base::Error& err) {
  // The sessions ride on the status poll, which reports what went wrong.
  if (req.Op == "sessions" || req.Op == "history") {
    // seenSessions_ is left alone, so sessions listed before the failure are not announced again
    // when they return.
    if (req.Op == "sessions") sessions_.clear();
    changed();
    return;
  }
  message_ = Describe(err);
  changed();
  if (req.Op == "status") {
    status_.reset();
    changed();
  }
}

void Model::perform(Request req, std::function<void(Model&, const Response&)> done) {
  std::weak_ptr<Model> weak = weak_from_this();
  std::shared_ptr<MainQueue> main = parts_.queues->Main();
  CallOptions callOpts = opts_.call;
  // The work owns copies of everything it touches; the outcome goes back to
  // the Model only if it still exists.
  bool queued = parts_.queues->Background([weak, main, req, callOpts, done = std::move(done)]() mutable {
    // Blocks this worker for the whole exchange. It must come before the Post, which moves req and
    // done away; the work can therefore run only once.
    auto outcome = std::make_shared<base::Result<Response>>(call(req, callOpts));
    main->Post([weak, req = std::move(req), outcome, done = std::move(done)] {
      auto self = weak.lock();
      if (!self) return;
      if (outcome->ok())
        done(*self, outcome->value());
      else
        self->fail(req, outcome->error());
    });
  });
  // Nothing was queued, so the failure is reported at once, within the caller's own call.
  if (!queued) fail(req, base::NewError("too many requests to the agent are waiting"));
}

// The four replies may arrive in any order, so each callback writes its own fields and relies on
// no other.
void Model::refresh() {
  perform({.Op = "status"}, [](Model& m, const Response& r) {
    m.status_ = r.Status;
    m.changed();
    // A status reply also wipes messages left by other operations, such as a failed revoke.
    m.message_.clear();
    m.changed();
  });
  perform({.Op = "devices"}, [](Model& m, const Response& r) {
    m.phones_ = r.Devices.value_or(std::vector<Phone>{});
    std::vector<std::string> seen;
    for (const Phone& p : m.phones_) {
      seen.push_back(p.Fingerprint);
      // With A seen before, a reply of A and B announces only B. The seen list is then replaced,
      // not extended, so a phone that was removed and later pairs again is announced again.
      if (m.seenPhones_ && !contains(*m.seenPhones_, p.Fingerprint))
        m.tell("Phone paired", p.Name + " (" + p.Fingerprint + ") can now connect to this computer.");
    }
    m.seenPhones_ = std::move(seen);
    m.changed();
  });
  perform({.Op = "sessions"}, [](Model& m, const Response& r) {
    m.sessions_ = r.Sessions.value_or(std::vector<Session>{});
    std::vector<std::string> seen;
    for (const Session& s : m.sessions_) {
      seen.push_back(s.ID);
      if (m.seenSessions_ && !contains(*m.seenSessions_, s.ID))
        m.tell(s.Name + " connected", s.Name + " (" + s.Fingerprint + ") is connected to this computer.");
    }
    m.seenSessions_ = std::move(seen);
    m.changed();
  });
  perform({.Op = "history", .Limit = recentSessions}, [](Model& m, const Response& r) {
    m.recent_ = r.History.value_or(std::vector<PastSession>{});
    m.changed();
  });
}

void Model::tell(const std::string& title, const std::string& text) {
  if (parts_.notify) parts_.notify(title, text);
}

void Model::end(const std::string& tag) {
  perform({.Op = "end", .Session = tag}, [](Model& m, const Response&) { m.refresh(); });
}

void Model::pairFor(std::chrono::seconds d) {
  pairFor_ = d;
  changed();
  pair();
}

void Model::pair() {
  invite_.clear();
  changed();
  perform({.Op = "pair", .For = pairFor_.count()}, [](Model& m, const Response& r) {
    // A reply lacking either part leaves the invite empty, as pair set it.
    if (!r.Invite || !r.Expires) return;
    m.invite_ = *r.Invite;
    m.changed();
    auto at = parseExpires(*r.Expires);
    // The fallback counts from the reply's arrival: with the default 300 s, one handled at
    // 14:00:00 expires at 14:05:00.
    m.expires_ = at ? *at : Clock::now() + m.opts_.expiryFallback;
    m.changed();
  });
}

void Model::revoke(const Phone& phone) {
  perform({.Op = "revoke", .Device = phone.Fingerprint}, [](Model& m, const Response&) { m.refresh(); });
}

void Model::readDaemon() {
  if (readingDaemon_ || daemonChange_ != DaemonChange::none) return;
  std::weak_ptr<Model> weak = weak_from_this();
  std::shared_ptr<MainQueue> main = parts_.queues->Main();
  std::shared_ptr<Service> daemon = parts_.daemon;
  // If the count is 3 here and a change starts before the result is back, the count is 4 by then
  // and the result is dropped.
  const unsigned changes = daemonChanges_;
  // A refused read stores false, so the flag cannot stay set with no work to clear it.
  readingDaemon_ = parts_.queues->Background([weak, main, daemon, changes] {
    ServiceStatus st = daemon->Status();
    main->Post([weak, st, changes] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the count is compared; otherwise a dropped read would block all later ones.
      self->readingDaemon_ = false;
      // A change that started meanwhile reads the status itself when it ends.
      if (self->daemonChanges_ != changes) return;
      self->daemonStatus_ = st;
      self->changed();
    });
  });
  // A full queue: the next poll tries again.
}

void Model::changeDaemon(bool on) {
  // Only turning on depends on the folder; turning off works from anywhere.
  if (on && !parts_.inApplications) return;
  if (daemonChange_ != DaemonChange::none) return;
  std::weak_ptr<Model> weak = weak_from_this();
  std::shared_ptr<MainQueue> main = parts_.queues->Main();
  std::shared_ptr<Service> daemon = parts_.daemon;
  bool queued = parts_.queues->Background([weak, main, daemon, on] {
    base::Error err = on ? daemon->Register() : daemon->Unregister();
    // Read after a failure too, so the menu shows the state the attempt really left.
    ServiceStatus st = daemon->Status();
    main->Post([weak, err = std::move(err), st] {
      auto self = weak.lock();
      if (!self) return;
      self->daemonChange_ = DaemonChange::none;
      self->daemonStatus_ = st;
      if (err) self->message_ = err.Message();
      self->changed();
      if (!err) self->refresh();
    });
  });
  if (!queued) {
    message_ = "too many requests to the service are waiting";
    changed();
    return;
  }
  // Set only once the work is queued: a refusal above must not leave a change marked as running,
  // which would block further changes and reads.
  daemonChange_ = on ? DaemonChange::turningOn : DaemonChange::turningOff;
  daemonChanges_++;
  changed();
}

void Model::changeLogin(bool on) {
  // Runs on the calling thread, unlike the daemon's calls; on failure login_ keeps its old value.
  base::Error err = on ? parts_.loginItem->Register() : parts_.loginItem->Unregister();
  if (err) {
    message_ = err.Message();
    changed();
    return;
  }
  login_ = on;
  changed();
}

}  // namespace kestrun::app
