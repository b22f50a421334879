// Running a coroutine on another executor and awaiting it from here.
//
// g++ 12 destroys a lambda temporary of a co_await expression twice, so
// these take a coroutine's awaitable, never a lambda.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrun::tunnel {

// `a` with its result in an optional: co_spawn needs a default-constructible
// result, which base::Result<T> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> asOptional(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs the not yet started `a` on `ex` and awaits its result from the
// caller's executor; exceptions pass through. A session hops onto its
// connection's strand this way once and stays there; blocking work goes to
// the file-work pool the same way.
template <class Executor, class T>
boost::asio::awaitable<T> onStrand(Executor ex, boost::asio::awaitable<T> a) {
  auto r = co_await boost::asio::co_spawn(ex, asOptional(std::move(a)), boost::asio::use_awaitable);
  co_return std::move(*r);
}
template <class Executor>
boost::asio::awaitable<void> onStrand(Executor ex, boost::asio::awaitable<void> a) {
  co_await boost::asio::co_spawn(ex, std::move(a), boost::asio::use_awaitable);
}

}  // namespace kestrun::tunnel
