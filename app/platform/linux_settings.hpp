// On Linux neither screen sharing nor the service's approval has one
// settings pane to open. "Turn On Screen Sharing…" runs the agent's
// `enable-vnc` (on the background queue) and shows the VNC password it
// gives in a window; the blocked service is explained in a message.
#pragma once

#include <memory>
#include <string>

#include <QWidget>

#include "model/queues.hpp"
#include "model/services.hpp"

namespace kestrun::app {

// What `kestrun-agent enable-vnc` said: the password it printed (empty when
// none) and the line to show with it (its last line of output on success,
// else its error without the log line's date).
struct SharingAnswer {
  std::string password;
  std::string note;
  bool ok = false;
};
SharingAnswer sharingAnswerOf(const std::string& out, const std::string& error, bool ok);

// The window "Screen Sharing": the password, selectable, with a Copy
// button, and the note; Escape or Close closes it.
QWidget* showSharingWindow(const SharingAnswer& a);

class LinuxSettings : public Settings {
 public:
  // `agent`: the kestrun-agent to run, beside the app.
  LinuxSettings(std::shared_ptr<Queues> queues, std::string agent);
  void OpenSharing() override;
  void OpenLoginItems() override;

 private:
  struct State;
  std::shared_ptr<Queues> queues_;
  std::string agent_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrun::app
