// The app's login item on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/kestrun-app.desktop (~/.config when unset).
// Enabled while the entry exists and is not hidden.
#pragma once

#include <string>

#include "model/services.hpp"

namespace kestrun::app {

class AutostartEntry : public Service {
 public:
  // `program`: what the entry starts (this executable's path).
  explicit AutostartEntry(std::string program);
  ServiceStatus Status() override;
  base::Error Register() override;
  base::Error Unregister() override;
  const std::string& path() const { return path_; }

 private:
  std::string program_;
  std::string path_;
};

}  // namespace kestrun::app
