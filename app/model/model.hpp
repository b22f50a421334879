// The app's state and the operations its menu and windows call.
//
// The Model lives on the GUI thread: every field is read and written there,
// so it takes no lock. Socket exchanges and the daemon service's calls (a
// system tool, which may wait for an authorization prompt) run on the
// background queue and post their outcome back to the main queue. It polls
// the agent every pollInterval (refresh) without waiting for earlier polls
// to finish, and reads the daemon's status at each poll.
//
//   auto model = Model::Create({queues, daemon, loginItem, inApps});
//   model->Observe([&] { redraw(); });   // after every assignment
//   model->pair();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/call.hpp"
#include "model/queues.hpp"
#include "model/services.hpp"

namespace kestrun::app {

struct ModelOptions {
  CallOptions call;  // tests point socketPath at their own agent
  std::chrono::milliseconds pollInterval = std::chrono::seconds(5);
  // Used when the expiry of an invite cannot be read.
  std::chrono::seconds expiryFallback = std::chrono::seconds(300);
};

struct ModelParts {
  std::shared_ptr<Queues> queues;
  std::shared_ptr<Service> daemon;     // the agent's system service; called on workers only
  std::shared_ptr<Service> loginItem;  // the app's own login item
  bool inApplications = false;         // placement.hpp, worked out once
  // When a session starts and when a phone pairs (optional; GUI thread).
  std::function<void(const std::string& title, const std::string& text)> notify;
};

// A change of the daemon's registration that is under way.
enum class DaemonChange { none, turningOn, turningOff };

class Model : public std::enable_shared_from_this<Model> {
 public:
  using Clock = std::chrono::system_clock;
  // Says something to the user outside the windows (a desktop
  // notification): a title and a text. GUI thread; must not block.
  using NotifyFn = std::function<void(const std::string& title, const std::string& text)>;

  // Sets the fields, refreshes once and starts polling. GUI thread.
  static std::shared_ptr<Model> Create(ModelParts parts, ModelOptions opts = {});

  const std::optional<Status>& status() const { return status_; }
  const std::vector<Phone>& phones() const { return phones_; }
  // The sessions open now, and the latest that ended (newest first).
  const std::vector<Session>& sessions() const { return sessions_; }
  const std::vector<PastSession>& recent() const { return recent_; }
  // How long the next phone paired stays paired (zero: for good).
  std::chrono::seconds pairFor() const { return pairFor_; }
  const std::string& message() const { return message_; }
  const std::string& invite() const { return invite_; }
  Clock::time_point expires() const { return expires_; }
  bool login() const { return login_; }
  // The daemon's status as last read; none before the first read.
  std::optional<ServiceStatus> daemonStatus() const { return daemonStatus_; }
  DaemonChange daemonChange() const { return daemonChange_; }
  bool inApplications() const { return parts_.inApplications; }

  // fn runs after every assignment to a field, an equal value included.
  void Observe(std::function<void()> fn) { observers_.push_back(std::move(fn)); }

  // Runs call(req) on the background queue; then, on the main queue, done
  // with the reply, or: message = the failure's text, and for "status"
  // status = none (done does not run).
  void perform(Request req, std::function<void(Model&, const Response&)> done);
  // "status", "devices", "sessions" and "history", concurrently.
  void refresh();
  // Clears invite, then asks for a new one (for pairFor).
  void pair();
  // Sets pairFor, then pairs anew.
  void pairFor(std::chrono::seconds d);
  // Ends the open session `tag` at the agent, then refreshes.
  void end(const std::string& tag);
  // Removes the phone at the agent, then refreshes.
  void revoke(const Phone& phone);
  // On: register the daemon (only when inApplications). Off: unregister.
  // Runs on the background queue: daemonChange says so until it ends, and
  // then daemonStatus holds the status read right after it. Success
  // refreshes; failure sets message. Ignored while a change is under way.
  void changeDaemon(bool on);
  // Registers or unregisters the login item; login follows on success,
  // message on failure.
  void changeLogin(bool on);

  // How many ended sessions the status window lists.
  static constexpr int recentSessions = 5;

 private:
  Model(ModelParts parts, ModelOptions opts);
  void tell(const std::string& title, const std::string& text);
  void changed();
  void fail(const Request& req, const base::Error& err);
  // Reads the daemon's status on the background queue, unless a read or a
  // change is under way.
  void readDaemon();

  ModelParts parts_;
  ModelOptions opts_;
  std::vector<std::function<void()>> observers_;

  std::optional<Status> status_;
  std::vector<Phone> phones_;
  std::vector<Session> sessions_;
  std::vector<PastSession> recent_;
  std::chrono::seconds pairFor_{0};
  // What has been seen, so that only new sessions and phones are told
  // about; nothing is told about what the first answer lists.
  std::optional<std::vector<std::string>> seenSessions_, seenPhones_;
  std::string message_;
  std::string invite_;
  Clock::time_point expires_;
  bool login_ = false;
  std::optional<ServiceStatus> daemonStatus_;
  DaemonChange daemonChange_ = DaemonChange::none;
  bool readingDaemon_ = false;
  unsigned daemonChanges_ = 0;  // changes started, for dropping reads they overtook
};

}  // namespace kestrun::app
