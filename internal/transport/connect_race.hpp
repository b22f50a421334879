// Connecting to a name with several addresses: the attempts race, each
// getting a head start before the next begins, IPv6 and IPv4 taking turns
// (as RFC 8305 describes), and the first connection made wins.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kestrun::transport {

// An attempt has this long to its own before the next one begins (the
// value RFC 8305 recommends).
inline constexpr std::chrono::milliseconds connectHeadStart{250};

// `addrs` in the order their attempts begin: the first address's family
// first, then the families taking turns, each keeping its own order.
std::vector<boost::asio::ip::tcp::endpoint> InterleaveFamilies(std::vector<boost::asio::ip::tcp::endpoint> addrs);

// Connects `sock` (closed, on a strand, as every attempt runs there) to
// the first of `addrs` (in InterleaveFamilies order) that accepts. An
// attempt begins when the one before it failed or has had `headStart`;
// the first to connect wins and the others are closed. The error is the
// last attempt's when all fail. Cancelling the awaiting coroutine (a
// terminal cancellation through its slot) closes every attempt and ends
// the race with operation_aborted.
boost::asio::awaitable<boost::system::error_code> ConnectRace(
    boost::asio::ip::tcp::socket& sock, std::vector<boost::asio::ip::tcp::endpoint> addrs,
    std::chrono::milliseconds headStart = connectHeadStart);

}  // namespace kestrun::transport
