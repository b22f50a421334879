// On Linux neither screen sharing nor the service's approval has one
// settings pane to open: the app says what to do instead.
#pragma once

#include <QWidget>

#include "model/services.hpp"

namespace kestrun::app {

class LinuxSettings : public Settings {
 public:
  void OpenSharing() override;
  void OpenLoginItems() override;
};

}  // namespace kestrun::app
