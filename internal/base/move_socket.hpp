// Moving an open stream socket onto another executor (a connection's
// strand, another runtime thread), so that every operation and completion
// of the connection runs there.
#pragma once

#include <unistd.h>

#include <boost/system/error_code.hpp>

namespace kestrun::base {

// Hands the descriptor of `sock` (a TCP or Unix stream socket) to a socket
// on `ex`. Nothing happens when `sock` is there already. When the move
// fails before the descriptor is handed over, `sock` is left as it was;
// when it fails after, the descriptor is closed and `sock` is a closed
// socket on `ex`. Either way the error is returned.
template <class Socket, class Executor>
boost::system::error_code MoveSocket(Socket& sock, const Executor& ex) {
  boost::system::error_code ec;
  if (sock.get_executor() == typename Socket::executor_type(ex)) return ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return ec;
  auto fd = sock.release(ec);
  if (ec) return ec;  // `sock` still owns it
  sock = Socket(ex);
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace kestrun::base
