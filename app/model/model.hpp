// The app's state and the operations its menu and windows call.
//
// The Model lives on the GUI thread: every field is read and written there,
// so it takes no lock. Socket exchanges run on the background queue and
// post their outcome back to the main queue. It polls the agent every
// pollInterval (refresh) without waiting for earlier polls to finish.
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
  std::shared_ptr<Service> daemon;     // the agent's system service
  std::shared_ptr<Service> loginItem;  // the app's own login item
  bool inApplications = false;         // placement.hpp, worked out once
};

class Model : public std::enable_shared_from_this<Model> {
 public:
  using Clock = std::chrono::system_clock;

  // Sets the fields, refreshes once and starts polling. GUI thread.
  static std::shared_ptr<Model> Create(ModelParts parts, ModelOptions opts = {});

  const std::optional<Status>& status() const { return status_; }
  const std::vector<Phone>& phones() const { return phones_; }
  const std::string& message() const { return message_; }
  const std::string& invite() const { return invite_; }
  Clock::time_point expires() const { return expires_; }
  bool login() const { return login_; }
  Service& daemon() const { return *parts_.daemon; }
  bool inApplications() const { return parts_.inApplications; }

  // fn runs after every assignment to a field, an equal value included.
  void Observe(std::function<void()> fn) { observers_.push_back(std::move(fn)); }

  // Runs call(req) on the background queue; then, on the main queue, done
  // with the reply, or: message = the failure's text, and for "status"
  // status = none (done does not run).
  void perform(Request req, std::function<void(Model&, const Response&)> done);
  // "status" and "devices", concurrently.
  void refresh();
  // Clears invite, then asks for a new one.
  void pair();
  // Removes the phone at the agent, then refreshes.
  void revoke(const Phone& phone);
  // On: register the daemon (only when inApplications). Off: unregister.
  // Success refreshes; failure sets message.
  void changeDaemon(bool on);
  // Registers or unregisters the login item; login follows on success,
  // message on failure.
  void changeLogin(bool on);

 private:
  Model(ModelParts parts, ModelOptions opts);
  void changed();
  void fail(const Request& req, const base::Error& err);

  ModelParts parts_;
  ModelOptions opts_;
  std::vector<std::function<void()>> observers_;

  std::optional<Status> status_;
  std::vector<Phone> phones_;
  std::string message_;
  std::string invite_;
  Clock::time_point expires_;
  bool login_ = false;
};

}  // namespace kestrun::app
