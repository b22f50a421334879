// The three failures of an exchange with the agent that the app words
// itself. Any other failure (a reply that cannot be read) keeps its own text.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kestrun::app {

struct ControlError : base::ErrorNode {
  enum class Case { server, permission, unavailable };
  Case which;
  std::string text;  // server: the agent's error text

  ControlError(Case c, std::string t = {}) : which(c), text(std::move(t)) {}
  // The line the app shows.
  std::string Text() const override;
};

base::Error ServerError(std::string text);
// "An administrator has to pair phones on this remote host."
extern const base::Error ErrPermission;
// "Kestrun Agent is not running."
extern const base::Error ErrUnavailable;

// The line the app shows for any failure: a ControlError's own text, else
// the error's message.
std::string Describe(const base::Error& err);

}  // namespace kestrun::app
