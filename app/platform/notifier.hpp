// Desktop notifications through the freedesktop notification service on
// the session bus. A message is sent without waiting for the answer, so
// the GUI thread never blocks on the bus; without a session bus, or with no
// service on it, nothing is shown and nothing fails.
#pragma once

#include <string>

namespace kestrun::app {

// Sends one notification from "Kestrun Agent". GUI thread.
void notifyDesktop(const std::string& title, const std::string& text);

}  // namespace kestrun::app
