// kestrun-relay against clients that misbehave on purpose: idle
// connections that exhaust a low descriptor limit (256) and are then let
// go. The relay says once that it is out of descriptors and once that it
// accepts again, serves again once they are free, and its sockets and
// threads return to what they were.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_lab.hpp"
#include "testing/tcp.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

int Sockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    n += len > 7 && std::string_view(target, std::size_t(len)).starts_with("socket:");
  }
  ::closedir(d);
  return n;
}

int Threads(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// An answer to a plain request: the relay serves.
bool Answers(std::uint16_t port) {
  Fd fd = testing::Dial(port, std::chrono::seconds(5));
  if (!fd) return false;
  const std::string req = "GET /v1/agent/x HTTP/1.1\r\nHost: relay\r\n\r\n";
  if (::write(fd.get(), req.data(), req.size()) != ssize_t(req.size())) return false;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 12 && std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 4");
}

TEST(HostileClients, ADescriptorLimitExhaustedAndFreedIsReportedOnceAndLeavesNothing) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  // The test itself holds more connections than the relay may.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1024 && lim.rlim_max >= 1024) {
    lim.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Process relay("/usr/bin/prlimit",
                {"--nofile=256:256", RelayBinary(), "-listen", "127.0.0.1:0", "-token", "hostile-client-token"});
  auto line = relay.ErrLine("listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(line) << relay.Err();
  const std::uint16_t port = std::uint16_t(std::stoi(line->substr(line->rfind(':') + 1)));
  ASSERT_TRUE(Answers(port)) << relay.Err();
  // The relay starts its I/O threads as connections come: a few dozen
  // first, and the level once the relay has closed them and it holds.
  {
    std::vector<Fd> warm;
    for (int i = 0; i < 32; i++) warm.push_back(testing::Dial(port, std::chrono::seconds(5)));
  }
  int sockets = Sockets(relay.pid()), threads = Threads(relay.pid());
  for (int same = 0, rounds = 0; same < 5 && rounds < 100; rounds++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int s = Sockets(relay.pid()), t = Threads(relay.pid());
    same = s == sockets && t == threads ? same + 1 : 0;
    sockets = s;
    threads = t;
  }

  std::vector<Fd> idle;
  for (int i = 0; i < 300; i++) {
    Fd fd = testing::Dial(port, std::chrono::seconds(5));
    if (fd) idle.push_back(std::move(fd));
  }
  ASSERT_TRUE(relay.WaitErr("accept: Too many open files", std::chrono::seconds(10))) << relay.Err();
  // The limit stays exhausted through some ten retries of the relay's
  // accept (one each 100 ms), none of which may add a line.
  const auto at = *relay.WaitErr("accept: Too many open files", std::chrono::seconds(0));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  idle.clear();
  bool served = false;
  for (auto end = Clock::now() + std::chrono::seconds(20); !served && Clock::now() < end;) {
    served = Answers(port);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << relay.Err();
  // One line when it began, one when it ended.
  EXPECT_EQ(CountLines(relay.Err().substr(at), "accept: Too many open files"), 1u) << relay.Err().substr(at, 2000);
  EXPECT_TRUE(relay.WaitErr("accept: working again after ", std::chrono::seconds(5), at)) << relay.Err();
  EXPECT_EQ(CountLines(relay.Err().substr(at), "accept: "), 2u) << relay.Err().substr(at, 2000);
  int now = Sockets(relay.pid());
  for (auto end = Clock::now() + std::chrono::seconds(15); now != sockets && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = Sockets(relay.pid());
  }
  EXPECT_EQ(now, sockets);
  EXPECT_EQ(Threads(relay.pid()), threads);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(std::chrono::seconds(20)), 0) << relay.Err();
}

}  // namespace
}  // namespace kestrun::integration
