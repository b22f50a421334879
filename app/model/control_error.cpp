/*
 * Words the failures of an exchange with the agent: the error carries a ControlError node with its
 * case, and Describe finds that node again to get the line shown.
 */
#include "model/control_error.hpp"

#include <memory>

namespace kestrun::app {

// The text field counts only for the server case; the other two have fixed lines and leave it
// empty.
std::string ControlError::Text() const {
  switch (which) {
    case Case::server:
      return text;
    case Case::permission:
      return "An administrator has to pair phones on this remote host.";
    case Case::unavailable:
      break;
  }
  return "Kestrun Agent is not running.";
}

base::Error ServerError(std::string text) {
  return base::Error(std::make_shared<ControlError>(ControlError::Case::server, std::move(text)));
}

const base::Error ErrPermission(std::make_shared<ControlError>(ControlError::Case::permission));
const base::Error ErrUnavailable(std::make_shared<ControlError>(ControlError::Case::unavailable));

std::string Describe(const base::Error& err) {
  if (const auto* c = err.As<ControlError>()) return c->Text();
  return err.Message();
}

}  // namespace kestrun::app
