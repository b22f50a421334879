// The names the relay's files use for Boost.Asio and Beast, and the
// completion token that turns an operation's results into a tuple.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::websocket {}  // declared for the aliases below

namespace kestrun::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace kestrun::relay
