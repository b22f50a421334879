// Connects to the Unix stream socket named by its argument, as whichever
// user runs it (the tests start it through setpriv): prints "connected",
// or the connect error's text, and exits 0 or 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  sockaddr_un sa{};
  if (argc != 2 || std::strlen(argv[1]) >= sizeof sa.sun_path) {
    std::fputs("usage: unix_dial PATH\n", stderr);
    return 2;
  }
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, argv[1]);
  // Non-blocking: a full backlog fails at once instead of waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    std::printf("%s\n", std::strerror(errno));
    return 1;
  }
  std::puts("connected");
  ::close(fd);
  return 0;
}
