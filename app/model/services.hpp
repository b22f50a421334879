// The system services the app turns on and off: the agent's daemon and the
// app's own login item, and the place to switch screen sharing on.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kestrun::app {

// A service's registration, as the system reports it.
enum class ServiceStatus {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

const char* StatusName(ServiceStatus s);

// The daemon's service is called on the Model's workers (its calls may
// block, Register and Unregister for as long as an authorization prompt
// waits), so its calls must be safe from any thread; the login item's are
// made on the GUI thread.
class Service {
 public:
  virtual ~Service() = default;
  // Read afresh from the system at every call.
  virtual ServiceStatus Status() = 0;
  // The system's own wording on failure.
  virtual base::Error Register() = 0;
  virtual base::Error Unregister() = 0;
};

// What "Turn On Screen Sharing…" and "Open Login Items…" open.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual void OpenSharing() = 0;
  virtual void OpenLoginItems() = 0;
};

}  // namespace kestrun::app
