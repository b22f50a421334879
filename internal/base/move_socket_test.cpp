/*
 * Moves sockets between two strands of one io_context and looks at the executor, the descriptor
 * and the traffic afterwards. The calls are all synchronous and the io_context is never run, so
 * the strands serve only as executors that compare unequal.
 */
#include "base/move_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace kestrun::base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(MoveSocket, HandsTheConnectionToTheOtherExecutor) {
  asio::io_context io;
  auto from = asio::make_strand(io);
  auto to = asio::make_strand(io);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  peer.connect(acc.local_endpoint());
  tcp::socket sock(from);
  acc.accept(sock);

  // Noted before the move: the same number afterwards shows that the descriptor was handed over,
  // not duplicated or reopened.
  const auto fd = sock.native_handle();
  ASSERT_FALSE(MoveSocket(sock, to));
  EXPECT_TRUE(sock.get_executor() == tcp::socket::executor_type(to));
  EXPECT_FALSE(sock.get_executor() == tcp::socket::executor_type(from));
  EXPECT_EQ(sock.native_handle(), fd);

  // Still the same connection, both ways.
  asio::write(peer, asio::buffer("ping", 4));
  char buf[4];
  asio::read(sock, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
  asio::write(sock, asio::buffer("pong", 4));
  asio::read(peer, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "pong");

  // Where it is already, nothing changes.
  ASSERT_FALSE(MoveSocket(sock, to));
  EXPECT_EQ(sock.native_handle(), fd);
}

TEST(MoveSocket, AClosedSocketStaysWhereItWas) {
  asio::io_context io;
  auto from = asio::make_strand(io);
  auto to = asio::make_strand(io);
  tcp::socket sock(from);
  // A socket that was never opened has no local endpoint, so MoveSocket returns that error before
  // it releases or replaces anything.
  EXPECT_TRUE(MoveSocket(sock, to));
  EXPECT_FALSE(sock.is_open());
  EXPECT_TRUE(sock.get_executor() == tcp::socket::executor_type(from));
}

}  // namespace
}  // namespace kestrun::base
