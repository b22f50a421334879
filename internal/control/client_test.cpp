#include "control/client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/thread_pool.hpp>

#include "control/socket_owner.hpp"
#include "testing/control.hpp"

namespace kestrun::control {
namespace {

// Where the tests' deadlines run: a thread of their own, as a command's
// come from the runtime.
boost::asio::any_io_executor Timers() {
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}
using namespace std::chrono_literals;
using testing::FakeHandler;
using testing::Served;
using testing::TempDir;

// A socket that is listened on but never accepted from: connections wait
// in the backlog and nothing is ever answered.
int deafListener(const std::string& path) {
  sockaddr_un sa{};
  // The address is zeroed above, which also ends the path: memcpy copies no terminator, so the
  // path must be shorter than sun_path.
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) ADD_FAILURE() << "listen";
  return fd;
}

TEST(ControlCall, NoAgent) {
  TempDir dir;
  ::close(deafListener(dir / "stale.sock"));  // the file stays, nobody listens
  // A regular file used as a directory below makes connect fail with "Not a directory", a failure
  // that must not be mistaken for an absent agent.
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  std::fclose(f);
  for (const std::string& addr : {dir / "missing.sock", dir / "stale.sock"}) {
    SCOPED_TRACE(addr);
    CallResult r = Call(base::Context::Background(), addr, {"status", ""});
    EXPECT_TRUE(r.err.Is(ErrNotRunning)) << r.err.Message();
    EXPECT_EQ(r.err.Message(), "the Kestrun agent is not running");
  }
  // Any other failure says so and keeps the system error.
  const std::string under = dir / "file/agent.sock";
  CallResult r = Call(base::Context::Background(), under, {"status", ""});
  EXPECT_FALSE(r.err.Is(ErrNotRunning));
  EXPECT_TRUE(r.err.Is(std::errc::not_a_directory)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "cannot reach the Kestrun agent: dial unix " + under + ": connect: Not a directory");
}

TEST(ControlCall, AnAgentThatDoesNotAnswerRunsOutOfTime) {
  struct Case {
    const char* name;
    std::function<base::Context()> ctx;
    CallOptions opts;
    std::function<void(const base::Error&, const std::string& addr)> check;
  };
  std::vector<std::thread> cancellers;
  const std::vector<Case> cases = {
      {"own timeout", [] { return base::Context::Background(); }, CallOptions{.timeout = 200ms},
       [](const base::Error& e, const std::string& addr) {
         EXPECT_TRUE(e.Is(base::ErrDeadlineExceeded));
         EXPECT_EQ(e.Message(), "read unix " + addr + ": i/o timeout");
       }},
      {"context deadline", [] { return base::Context::Background().with_timeout(Timers(), 200ms); }, CallOptions{},
       [](const base::Error& e, const std::string&) { EXPECT_EQ(e, base::ErrDeadlineExceeded) << e.Message(); }},
      {"context cancelled",
       [&] {
         auto c = base::Context::Background().child();
         cancellers.emplace_back([c] {
           std::this_thread::sleep_for(200ms);
           c.cancel();
         });
         return c;
       },
       CallOptions{}, [](const base::Error& e, const std::string&) { EXPECT_EQ(e, base::ErrCanceled) << e.Message(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string addr = dir / "agent.sock";
    int fd = deafListener(addr);
    auto start = std::chrono::steady_clock::now();
    CallResult r = Call(c.ctx(), addr, {"status", ""}, c.opts);
    auto took = std::chrono::steady_clock::now() - start;
    c.check(r.err, addr);
    EXPECT_FALSE(r.response.Status);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
    ::close(fd);
  }
  for (auto& t : cancellers) t.join();
}

// An answer that does not come whole is an error with an empty response.
TEST(ControlCall, BrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request line, then the server closes
    // Left empty where the wording comes from the JSON parser or the decoder; then only the
    // presence of an error is checked.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"closed without a reply", "", "EOF"},
      {"half an answer", "{\"devices\":[", "unexpected EOF"},
      {"not JSON", "<html>\n", ""},
      {"not a response", "[1]\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string addr = dir / "agent.sock";
    int l = deafListener(addr);
    std::thread server([&] {
      // Gives up after 5 s, so that join cannot hang when the call fails before it connects.
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int conn = ::accept(l, nullptr, nullptr);
      char ch;
      // The request is read up to its line end first: closing with unread bytes could reach the
      // client as a reset connection instead of an end of file.
      while (::read(conn, &ch, 1) == 1 && ch != '\n') {
      }
      (void)!::write(conn, c.answer.data(), c.answer.size());
      ::close(conn);
    });
    CallResult r = Call(base::Context::Background(), addr, {"devices", ""});
    server.join();
    ::close(l);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.Is(ErrNotRunning));
    if (!c.want.empty()) {
      EXPECT_EQ(r.err.Message(), c.want);
    }
    EXPECT_TRUE(r.response.Devices.empty());
  }
}

// In a directory everyone may write to (a configuration directory open to
// others), a socket that another user planted is neither removed by the
// agent nor sent a request by a command.
TEST(ControlOwnership, PlantedSocketIsNeitherDeletedNorCalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a socket as uid 65534";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  const std::string addr = tmp / "agent.sock";

  testing::PlantedSocket planted(addr, 65534);
  ASSERT_TRUE(planted.ok());
  struct stat before {};
  ASSERT_EQ(::lstat(addr.c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 65534u);

  auto l = Listen(addr);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrForeignSocket));
  EXPECT_EQ(l.error().Message(), addr + " (owner uid 65534): the control socket belongs to another user");

  CallResult r = Call(base::Context::Background(), addr, {"pair", ""});
  EXPECT_TRUE(r.err.Is(ErrForeignSocket)) << r.err.Message();
  EXPECT_EQ(r.err.Message().rfind("cannot reach the Kestrun agent: ", 0), 0u) << r.err.Message();
  EXPECT_TRUE(r.response.Invite.empty());
  // The app's reading of the exchange checks the same, whatever words it
  // gives its other failures.
  const CallOptions worded{.notRunning = base::NewError("not running"), .notSent = base::NewError("not sent")};
  auto reply = CallReply(base::Context::Background(), addr, {"pair", ""}, worded);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ErrForeignSocket)) << reply.error().Message();

  struct stat after {};
  ASSERT_EQ(::lstat(addr.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the planted socket was replaced";

  // Given to root, the file passes; the listening process still does not.
  ASSERT_EQ(::lchown(addr.c_str(), 0, 0), 0);
  r = Call(base::Context::Background(), addr, {"pair", ""});
  EXPECT_TRUE(r.err.Is(ErrForeignSocket)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "cannot reach the Kestrun agent: " + addr + " (peer uid 65534): the control socket belongs to another user");
  reply = CallReply(base::Context::Background(), addr, {"pair", ""}, worded);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), r.err.Message());
  EXPECT_EQ(planted.Finish(), "conns=2 bytes=0") << "only the peer checks' connections, and nothing sent";
}

// Sockets in private directories are not checked: root reaches a user's
// agent there, and a user without access gets the system's permission error.
TEST(ControlOwnership, PrivateDirectoriesAreLeftToTheFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  Served s(addr, std::make_shared<FakeHandler>());
  // Others may enter the directory but not write to it, so it does not count as shared.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::lchown(addr.c_str(), 65534, 65534), 0);
  // The socket file belongs to another user here, and the call still succeeds because no ownership
  // check applies.
  EXPECT_FALSE(Call(base::Context::Background(), addr, {"devices", ""}).err);

  ASSERT_EQ(::lchown(addr.c_str(), 0, 0), 0);  // 0600, root's
  // The callback hands its finding back as text, with the kind of error in front, so that one
  // comparison covers both the code and the message.
  std::string msg = testing::runAs(65534, [&] {
    CallResult r = Call(base::Context::Background(), addr, {"devices", ""});
    return std::string(r.err.Is(std::errc::permission_denied) ? "denied: " : "other: ") + r.err.Message();
  });
  EXPECT_EQ(msg, "denied: cannot reach the Kestrun agent: dial unix " + addr + ": connect: Permission denied");
}

}  // namespace
}  // namespace kestrun::control
