#include "transport/net_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrun::transport {

namespace asio = boost::asio;

// One read takes at most this much; a longer batch is cut (the kernel drops
// the rest), which still counts as a change.
constexpr std::size_t noticeBufferSize = 16 * 1024;

asio::awaitable<base::Error> WatchNetworkChanges(std::function<void()> onChange) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) co_return base::NewError(std::string("rtnetlink socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    co_return base::NewError(std::string("rtnetlink bind: ") + std::strerror(e));
  }
  asio::posix::stream_descriptor sock(co_await asio::this_coro::executor, fd);
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, noticeBufferSize> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return base::Error{};
    }
    // ENOBUFS: notices were lost, which is a change as well.
    if (ec && ec != asio::error::no_buffer_space) co_return base::FromCode(ec, "rtnetlink read: " + ec.message());
    onChange();
  }
}

}  // namespace kestrun::transport
