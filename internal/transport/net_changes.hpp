// The kernel's notices of route and address changes (rtnetlink on Linux).
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kestrun::transport {

// Calls `onChange` once for each batch of route or address notices
// (IPv4 and IPv6) the kernel sends, until cancelled (a terminal
// cancellation through the awaiting coroutine's slot, which ends it with no
// error). Fails when the notices cannot be subscribed to. The notices are
// not parsed: each batch is one change.
boost::asio::awaitable<base::Error> WatchNetworkChanges(std::function<void()> onChange);

}  // namespace kestrun::transport
