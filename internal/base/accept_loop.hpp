// The bounded accept loop of a local server: connections are accepted one
// by one, each onto an executor of its own, and while `max` of them are
// being served the rest wait in the listen backlog (or are turned away).
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrun::base {

namespace detail {

// AcceptBounded, or with no `wake` AcceptRefusingOverBound.
template <class Acceptor, class Timer, class Stopped, class NewExecutor, class Serve>
boost::asio::awaitable<boost::system::error_code> AcceptLoop(Acceptor& acceptor, Timer* wake, std::size_t& live,
                                                             std::size_t max, Stopped stopped,
                                                             NewExecutor newExecutor, Serve serve) {
  constexpr auto awaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    while (wake != nullptr && live >= max && !stopped()) {
      wake->expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake->async_wait(awaitTuple);
    }
    if (stopped()) co_return boost::system::error_code();
    auto [ec, sock] = co_await acceptor.async_accept(newExecutor(), awaitTuple);
    if (ec) co_return ec;
    if (live >= max) {  // only without `wake`
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    ++live;
    if (!serve(std::move(sock))) {
      --live;
      co_return boost::system::error_code();
    }
  }
}

}  // namespace detail

// Runs on the acceptor's strand, which also owns `live` and `wake`. Before
// each accept it waits on `wake` while `live` is at `max`; whoever ends a
// connection decrements `live` and cancels `wake` on that strand. Each
// accepted socket, on `newExecutor()`, goes to `serve`, which starts
// serving it (a connection is then counted in `live`) and returns true, or
// returns false to end the loop there. The loop ends with nothing when
// `stopped()` holds before an accept or `serve` declines, and with the
// error when accepting fails; the caller closes the acceptor.
template <class Acceptor, class Timer, class Stopped, class NewExecutor, class Serve>
boost::asio::awaitable<boost::system::error_code> AcceptBounded(Acceptor& acceptor, Timer& wake, std::size_t& live,
                                                                std::size_t max, Stopped stopped,
                                                                NewExecutor newExecutor, Serve serve) {
  return detail::AcceptLoop(acceptor, &wake, live, max, std::move(stopped), std::move(newExecutor),
                            std::move(serve));
}

// The same loop for a server whose peers should not wait: a connection
// accepted while `live` is at `max` is closed at once. Whoever ends a
// connection decrements `live` on the acceptor's strand.
template <class Acceptor, class Stopped, class NewExecutor, class Serve>
boost::asio::awaitable<boost::system::error_code> AcceptRefusingOverBound(Acceptor& acceptor, std::size_t& live,
                                                                          std::size_t max, Stopped stopped,
                                                                          NewExecutor newExecutor, Serve serve) {
  return detail::AcceptLoop(acceptor, static_cast<boost::asio::steady_timer*>(nullptr), live, max,
                            std::move(stopped), std::move(newExecutor), std::move(serve));
}

}  // namespace kestrun::base
