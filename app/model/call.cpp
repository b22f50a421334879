#include "model/call.hpp"

#include "model/control_error.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrun::app {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<Response> call(const Request& req, const CallOptions& opts) {
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return ErrUnavailable;

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(opts.ioTimeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(opts.ioTimeout.count() % 1'000'000);
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit with its terminating zero cannot name a socket.
  if (opts.socketPath.size() >= sizeof addr.sun_path) return ErrUnavailable;
  std::memcpy(addr.sun_path, opts.socketPath.c_str(), opts.socketPath.size() + 1);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EACCES || errno == EPERM) return ErrPermission;
    return ErrUnavailable;
  }

  std::string line = Encode(req);
  line += '\n';
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return ErrUnavailable;
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  std::vector<char> chunk(opts.readSize);
  while (reply.size() <= opts.replyCap) {
    ssize_t n = ::recv(s.fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;  // the end, an error or the receive time-out
    reply.append(chunk.data(), static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }

  auto r = DecodeResponse(reply);
  if (!r) return r.error();
  if (r->error) return ServerError(*r->error);
  return r;
}

}  // namespace kestrun::app
