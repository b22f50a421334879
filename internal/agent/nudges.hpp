// Reasons for the agent to reconnect at once instead of waiting out its
// backoff (a SIGHUP, a change of the network), and the sources that post
// them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

namespace kestrun::agent {

class Agent;

// Nudges from any thread. One that comes less than `window` after the last
// one taken counts as that one, so a burst of changes is one reconnect.
class Nudges {
 public:
  explicit Nudges(std::chrono::nanoseconds window = std::chrono::seconds(1)) : window_(window) {}
  // Takes a nudge for `why` (unless within the window of the last) and
  // calls the waker; true when taken.
  bool Post(std::string why);
  // The reason of a nudge taken and not yet consumed, consuming it.
  std::optional<std::string> Take();
  bool Pending();
  // `wake` is called, outside the lock, for each nudge taken while it is
  // set; an empty function unsets it.
  void SetWaker(std::function<void()> wake);

 private:
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<std::string> pending_;
  std::function<void()> wake_;
};

// SIGHUP, and on Linux each route or address change (rtnetlink), nudge the
// agent until this is destroyed. Made on a plain thread after the runtime
// exists; what cannot be watched is logged through the agent.
class ReconnectTriggers {
 public:
  explicit ReconnectTriggers(std::shared_ptr<Agent> a);
  ~ReconnectTriggers();
  ReconnectTriggers(const ReconnectTriggers&) = delete;
  ReconnectTriggers& operator=(const ReconnectTriggers&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<boost::asio::cancellation_signal> stopWatch_;
};

}  // namespace kestrun::agent
