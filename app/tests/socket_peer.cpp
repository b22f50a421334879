// The other end of the app's hand-over socket, for tests that run it as
// another user.
//
//   app_socket_peer listen PATH  binds PATH, prints "listening", then for
//                                each of up to 16 connections prints
//                                "connection" and "got [BYTES]" (what came
//                                before the peer closed, at most 64 bytes,
//                                5 s at most)
//   app_socket_peer send PATH    sends "reopen\n" to PATH and prints
//                                "got [BYTES]" (the answer up to the close)
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int maxConnections = 16;
constexpr std::size_t maxBytes = 64;

// What the peer sends until it closes, within the bounds.
std::string readAll(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[maxBytes];
  while (got.size() < maxBytes) {
    ssize_t n = ::recv(fd, buf, maxBytes - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1], path = argv[2];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);

  if (mode == "send") {
    if (::connect(fd, sa, sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    // The far end may close first: no SIGPIPE.
    (void)::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
    std::printf("got [%s]\n", readAll(fd).c_str());
    return 0;
  }
  if (mode != "listen") return 2;
  if (::bind(fd, sa, sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (int i = 0; i < maxConnections; i++) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    std::printf("connection\n");
    std::fflush(stdout);
    std::string got = readAll(c);
    ::close(c);
    std::printf("got [%s]\n", got.c_str());
    std::fflush(stdout);
  }
  return 0;
}
