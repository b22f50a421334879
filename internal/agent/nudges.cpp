#include "agent/nudges.hpp"

#include <signal.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "transport/net_changes.hpp"
#include "transport/runtime.hpp"

namespace kestrun::agent {

namespace asio = boost::asio;

bool Nudges::Post(std::string why) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < window_) return false;
    last_ = now;
    pending_ = std::move(why);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::optional<std::string> Nudges::Take() {
  std::lock_guard lock(mu_);
  auto p = std::move(pending_);
  pending_.reset();
  return p;
}

bool Nudges::Pending() {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

void Nudges::SetWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

struct ReconnectTriggers::State {
  explicit State(std::weak_ptr<Agent> a) : agent(std::move(a)) {}
  std::weak_ptr<Agent> agent;
  transport::Strand strand = asio::make_strand(transport::IoContext());
  asio::signal_set hup{strand};
  std::promise<void> hupDone, watchDone;

  void Nudge(const char* why) {
    if (auto a = agent.lock()) a->ReconnectNow(why);
  }
};

namespace {

asio::awaitable<void> TakeHangups(std::shared_ptr<ReconnectTriggers::State> s) {
  for (;;) {
    auto [ec, sig] = co_await s->hup.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    s->Nudge("SIGHUP");
  }
  s->hupDone.set_value();
}

asio::awaitable<void> TakeNetworkChanges(std::shared_ptr<ReconnectTriggers::State> s) {
  // A named callback, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice, which here released the weak count
  // twice and freed the state under its last owner.
  std::function<void()> changed = [weak = std::weak_ptr<ReconnectTriggers::State>(s)] {
    if (auto st = weak.lock()) st->Nudge("the network changed");
  };
  base::Error err = co_await transport::WatchNetworkChanges(std::move(changed));
  if (err) {
    if (auto a = s->agent.lock()) a->logf("network changes are not watched (reconnecting at once after one won't work): " + err.Message());
  }
  s->watchDone.set_value();
}

}  // namespace

ReconnectTriggers::ReconnectTriggers(std::shared_ptr<Agent> a)
    : state_(std::make_shared<State>(a)), stopWatch_(std::make_shared<asio::cancellation_signal>()) {
  boost::system::error_code ec;
  state_->hup.add(SIGHUP, ec);
  if (ec) {
    a->logf("SIGHUP is not taken (reconnecting at once on it won't work): " + ec.message());
    state_->hupDone.set_value();
  } else {
    asio::co_spawn(state_->strand, TakeHangups(state_), asio::detached);
  }
  // The signal outlives the watcher it is bound to: the completion handler
  // holds it (the watcher's frame holds the state, and ends after the
  // destructor below has seen it finish).
  asio::co_spawn(state_->strand, TakeNetworkChanges(state_),
                 asio::bind_cancellation_slot(stopWatch_->slot(), [keep = stopWatch_](std::exception_ptr) {}));
}

ReconnectTriggers::~ReconnectTriggers() {
  auto hupDone = state_->hupDone.get_future();
  auto watchDone = state_->watchDone.get_future();
  asio::post(state_->strand, [s = state_, stop = stopWatch_] {
    boost::system::error_code ignored;
    s->hup.cancel(ignored);
    stop->emit(asio::cancellation_type::terminal);
  });
  // Bounded: the runtime may already be winding down.
  hupDone.wait_for(std::chrono::seconds(5));
  watchDone.wait_for(std::chrono::seconds(5));
}

}  // namespace kestrun::agent
