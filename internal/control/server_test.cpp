#include "control/server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "control/client.hpp"
#include "testing/control.hpp"

namespace kestrun::control {
namespace {
using namespace std::chrono_literals;
using testing::roundTrip;
using testing::FakeHandler;
using testing::Served;
using testing::TempDir;

// `offset` is in seconds east of UTC and changes only how the instant is written: at(1741338303,
// 120000000, 3600) is 09:05:03.12 UTC, printed as 10:05:03.12+01:00. The cast drops digits finer
// than the system clock's tick, so the nanosecond cases below need a nanosecond clock.
base::TimePoint at(std::int64_t unixSeconds, std::int64_t nanos, int offset) {
  return {std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)),
          offset};
}

using Clock = std::chrono::steady_clock;

// Writes all of `data` on a connected socket.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until the server has read everything written on `fd` (none of it
// is queued on the socket any more); false after `limit`.
bool readByServer(int fd, std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit;; std::this_thread::sleep_for(1ms)) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (Clock::now() >= end) return false;
  }
}

// {"op":"devices","device":"xxx…"} of exactly `size` bytes, then a line feed.
std::string paddedDevices(std::size_t size) {
  // The fixed parts take 26 and 2 bytes, so size 4096 gets 4068 x's. A size below 28 would wrap
  // around in the subtraction. The line feed is not counted in `size`.
  const std::string head = R"({"op":"devices","device":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

struct WireCase {
  const char* name;
  std::function<void(FakeHandler&)> setup;
  std::string request;
  bool halfClose;
  std::optional<std::string> reply;  // nullopt: closed without a byte
};

TEST(ControlWire, OneRequestOneReply) {
  // Replies are compared byte for byte, so the rows also pin member order, the escaping of <, >
  // and &, and the final line feed. The two size rows sit on either side of the default readLimit:
  // at 4096 bytes the closing brace is the last byte allowed and the line feed after it is not
  // needed, at 4097 the brace falls outside.
  const std::vector<WireCase> cases = {
      {"devices with nothing paired", nullptr, "{\"op\":\"devices\"}\n", false, "{}\n"},
      {"op compared with case", nullptr, "{\"op\":\"Status\"}\n", false, "{\"error\":\"unknown request Status\"}\n"},
      {"empty op", nullptr, "{}\n", false, "{\"error\":\"unknown request \"}\n"},
      {"keys matched without case, unknown keys ignored", nullptr, "{\"OP\":\"devices\",\"x\":[1,{}]}\n", false, "{}\n"},
      {"no line feed, then half-close", nullptr, "{\"op\":\"devices\"}", true, "{}\n"},
      {"status in member order, setup left out",
       [](FakeHandler& h) { h.status = {true, "abcdefghijklmnopqrstuvwxyz", "Mac", "127.0.0.1:5900", "vnc", "wss://r.example", ""}; },
       "{\"op\":\"status\"}\n", false,
       "{\"status\":{\"online\":true,\"id\":\"abcdefghijklmnopqrstuvwxyz\",\"name\":\"Mac\",\"target\":\"127.0.0.1:5900\","
       "\"proto\":\"vnc\",\"relay\":\"wss://r.example\"}}\n"},
      {"status with setup",
       [](FakeHandler& h) { h.status = {false, "id", "n", "t", "rdp", "r", "screen-sharing-off"}; },
       "{\"op\":\"status\"}\n", false,
       "{\"status\":{\"online\":false,\"id\":\"id\",\"name\":\"n\",\"target\":\"t\",\"proto\":\"rdp\",\"relay\":\"r\","
       "\"setup\":\"screen-sharing-off\"}}\n"},
      {"devices escaped, fraction trimmed, offset kept",
       [](FakeHandler& h) {
         h.devices = {{"<Ann's> & \xE2\x80\xA8phone", "abcd2345", at(1741338303, 120000000, 3600)},
                      {"Pixel", "zzzz7777", {}}};
       },
       "{\"op\":\"devices\"}\n", false,
       "{\"devices\":[{\"name\":\"\\u003cAnn's\\u003e \\u0026 \\u2028phone\",\"fingerprint\":\"abcd2345\","
       "\"paired\":\"2025-03-07T10:05:03.12+01:00\"},"
       "{\"name\":\"Pixel\",\"fingerprint\":\"zzzz7777\",\"paired\":\"0001-01-01T00:00:00Z\"}]}\n"},
      {"devices failing", [](FakeHandler& h) { h.devicesErr = base::NewError("devices.json: bad"); },
       "{\"op\":\"devices\"}\n", false, "{\"error\":\"devices.json: bad\"}\n"},
      {"pair", [](FakeHandler& h) { h.invite = {"kestrun-pair:1?x=1&y=<2>", at(1741338303, 0, 0)}; },
       "{\"op\":\"pair\",\"device\":\"ignored\"}\n", false,
       "{\"invite\":\"kestrun-pair:1?x=1\\u0026y=\\u003c2\\u003e\",\"expires\":\"2025-03-07T09:05:03Z\"}\n"},
      {"pair failing", [](FakeHandler& h) { h.pairErr = base::NewError("no window"); h.invite = {"u", at(1, 0, 0)}; },
       "{\"op\":\"pair\"}\n", false, "{\"error\":\"no window\"}\n"},
      {"revoke reports the removed",
       [](FakeHandler& h) { h.removed = {{"Pixel", "abcd2345", at(1741338303, 5, 0)}}; },
       "{\"op\":\"revoke\",\"device\":\"pix\"}\n", false,
       "{\"devices\":[{\"name\":\"Pixel\",\"fingerprint\":\"abcd2345\",\"paired\":\"2025-03-07T09:05:03.000000005Z\"}]}\n"},
      {"revoke matching nothing", nullptr, "{\"op\":\"revoke\",\"device\":\"none\"}\n", false, "{}\n"},
      {"revoke failing keeps quiet about the removed",
       [](FakeHandler& h) { h.removed = {{"Pixel", "abcd2345", {}}}; h.revokeErr = base::NewError("disk full"); },
       "{\"op\":\"revoke\",\"device\":\"Pixel\"}\n", false, "{\"error\":\"disk full\"}\n"},
      {"request object of exactly 4096 bytes", nullptr, paddedDevices(4096), false, "{}\n"},
      {"request object of 4097 bytes", nullptr, paddedDevices(4097), false, std::nullopt},
      {"not JSON", nullptr, "hello\n", false, std::nullopt},
      {"JSON that is not an object", nullptr, "[\"devices\"]\n", false, std::nullopt},
      {"member of the wrong type", nullptr, "{\"op\":5}\n", false, std::nullopt},
      {"client closing mid-request", nullptr, "{\"op\":\"dev", true, std::nullopt},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before Served, so the directory is destroyed only after the server using it.
    TempDir dir;
    auto h = std::make_shared<FakeHandler>();
    if (c.setup) c.setup(*h);
    Served s(dir / "agent.sock", h);
    testing::Seen seen = roundTrip(dir / "agent.sock", c.request, c.halfClose);
    // Checked apart from the bytes: an empty reply could also come from a connection the server
    // left hanging.
    EXPECT_TRUE(seen.closed) << "the server did not close the connection";
    if (c.reply) {
      EXPECT_EQ(seen.bytes, *c.reply);
    } else {
      EXPECT_EQ(seen.bytes, "") << "expected no reply";
    }
    if (!seen.bytes.empty()) {
      auto v = boost::json::parse(seen.bytes);
      ASSERT_TRUE(v.is_object());
      if (v.as_object().contains("error")) {
        EXPECT_EQ(v.as_object().size(), 1u) << "error with other members";
      }
    }
  }
}

TEST(ControlWire, RevokePassesTheMatchText) {
  TempDir dir;
  auto h = std::make_shared<FakeHandler>();
  Served s(dir / "agent.sock", h);
  roundTrip(dir / "agent.sock", "{\"op\":\"revoke\",\"device\":\"iPhone of Ann\"}\n");
  roundTrip(dir / "agent.sock", "{\"op\":\"devices\",\"device\":\"not a revoke\"}\n");
  // Revoke ran on a server thread, so its record is read under the handler's mutex.
  std::lock_guard lock(h->mu);
  EXPECT_EQ(h->revoked, std::vector<std::string>{"iPhone of Ann"});
}

// Call decodes what the server wrote back into the same records.
TEST(ControlWire, CallReadsTheAnswer) {
  TempDir dir;
  auto h = std::make_shared<FakeHandler>();
  h->status = {true, "id", "Mac", "127.0.0.1:3389", "rdp", "ws://127.0.0.1:8080", "screen-sharing-off"};
  // The characters < & > travel escaped and must come back plain; -18000 is five hours west of
  // UTC, and the fraction uses all nine digits.
  h->invite = {"kestrun-pair:1?s=<&>", at(1741338303, 987654321, -18000)};
  h->devices = {{"a\xE2\x80\xA9", "ffff0000", at(1741338303, 100, 3600)}, {"b", "ffff0001", {}}};
  Served s(dir / "agent.sock", h);
  const std::string addr = dir / "agent.sock";
  auto ctx = base::Context::Background();

  CallResult st = Call(ctx, addr, {"status", ""});
  ASSERT_FALSE(st.err) << st.err.Message();
  ASSERT_TRUE(st.response.Status);
  EXPECT_EQ(st.response.Status->Online, true);
  EXPECT_EQ(st.response.Status->Target, "127.0.0.1:3389");
  EXPECT_EQ(st.response.Status->Relay, "ws://127.0.0.1:8080");
  EXPECT_EQ(st.response.Status->Setup, "screen-sharing-off");

  CallResult p = Call(ctx, addr, {"pair", ""});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.response.Invite, h->invite.URI);
  EXPECT_EQ(p.response.Expires.t, h->invite.Expires.t);
  EXPECT_EQ(p.response.Expires.offset_seconds, -18000);

  CallResult d = Call(ctx, addr, {"devices", ""});
  ASSERT_FALSE(d.err) << d.err.Message();
  ASSERT_EQ(d.response.Devices.size(), 2u);
  EXPECT_EQ(d.response.Devices[0].Name, "a\xE2\x80\xA9");
  EXPECT_EQ(d.response.Devices[0].Paired.t, h->devices[0].Paired.t);
  EXPECT_TRUE(d.response.Devices[1].Paired.zero());

  // An answer carrying error comes back whole, with an error of its text.
  CallResult u = Call(ctx, addr, {"Devices", ""});
  EXPECT_EQ(u.err.Message(), "unknown request Devices");
  EXPECT_EQ(u.response.Error, "unknown request Devices");
}

// A handler whose Status() is stuck (a slow probe) until released, while
// StatusNow has the answer at hand, or not.
class StuckStatusHandler : public FakeHandler {
 public:
  std::optional<control::Status> StatusNow() override {
    std::lock_guard lock(mu);
    return now;
  }
  control::Status Status() override {
    std::call_once(once, [this] { entered.set_value(); });
    released.wait_for(20s);  // bounded: a failing test still ends
    return FakeHandler::Status();
  }

  std::optional<control::Status> now;
  std::once_flag once;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

// "status" is answered from StatusNow even while every handler thread is
// stuck in Status(); without an answer at hand it waits for Status().
TEST(ControlServe, StatusNowIsAnsweredWhileStatusIsStuck) {
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  auto h = std::make_shared<StuckStatusHandler>();
  h->status = {false, "id", "Mac", "t", "rdp", "r", "screen-sharing-off"};
  Served s(addr, h, ServeOptions{.handlerThreads = 1});

  // Occupies the one handler thread.
  auto stuck = std::async(std::launch::async, [&] { return roundTrip(addr, "{\"op\":\"status\"}\n", false, 20s); });
  ASSERT_EQ(h->entered.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(h->mu);
    h->now = control::Status{true, "id", "Mac", "t", "rdp", "r", ""};
  }
  for (int i = 0; i < 3; ++i) {
    testing::Seen quick = roundTrip(addr, "{\"op\":\"status\"}\n", false, 10s);
    EXPECT_TRUE(quick.closed);
    EXPECT_EQ(quick.bytes, "{\"status\":{\"online\":true,\"id\":\"id\",\"name\":\"Mac\",\"target\":\"t\","
                           "\"proto\":\"rdp\",\"relay\":\"r\"}}\n");
  }
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the first request was not stuck";
  h->release.set_value();
  testing::Seen slow = stuck.get();
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.bytes, "{\"status\":{\"online\":false,\"id\":\"id\",\"name\":\"Mac\",\"target\":\"t\","
                        "\"proto\":\"rdp\",\"relay\":\"r\",\"setup\":\"screen-sharing-off\"}}\n");
}

// Silent and half-sent clients are cut at the deadline; others are served
// meanwhile.
TEST(ControlServe, SlowClientsAreCutAtTheDeadline) {
  TempDir dir;
  auto h = std::make_shared<FakeHandler>();
  const auto deadline = 400ms;
  Served s(dir / "agent.sock", h, ServeOptions{.deadline = deadline});
  const std::string addr = dir / "agent.sock";

  // Both connect before any quick client, so they are accepted first; once
  // the server has read the half request it holds both connections.
  const auto connected = Clock::now();  // each deadline runs from its accept, later
  const int silentFd = testing::rawConnect(addr), halfFd = testing::rawConnect(addr);
  ASSERT_GE(silentFd, 0);
  ASSERT_GE(halfFd, 0);
  ASSERT_TRUE(sendAll(halfFd, "{\"op\":\"sta"));
  ASSERT_TRUE(readByServer(halfFd, 5s)) << "the server did not read the half request";
  auto cut = [connected](int fd) {
    return std::async(std::launch::async, [fd, connected] {
      testing::Seen seen = testing::readAll(fd, 8s);
      seen.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected);
      return seen;
    });
  };
  auto silent = cut(silentFd), half = cut(halfFd);
  for (int i = 0; i < 5; ++i) {
    testing::Seen quick = roundTrip(addr, "{\"op\":\"devices\"}\n", false, 300ms);
    EXPECT_TRUE(quick.closed);
    EXPECT_EQ(quick.bytes, "{}\n");
  }
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout) << "silent client cut before its deadline";
  for (auto* f : {&silent, &half}) {
    testing::Seen seen = f->get();
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.bytes, "");
    EXPECT_GE(seen.after, deadline);
    EXPECT_LT(seen.after, 5s);
  }
}

// Cancelling the context ends Serve without an error: the socket file goes
// and an open connection is cut.
TEST(ControlServe, StopsWithTheContext) {
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  auto h = std::make_shared<FakeHandler>();
  Served s(addr, h);
  ASSERT_EQ(roundTrip(addr, "{\"op\":\"devices\"}\n").bytes, "{}\n");
  // A request begun: once the server has read it, the connection is open
  // on the server's side, not waiting in the listen backlog.
  const int conn = testing::rawConnect(addr);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(sendAll(conn, "{\"op\""));
  ASSERT_TRUE(readByServer(conn, 5s)) << "the server did not read the request";
  auto seen = std::async(std::launch::async, [conn] { return testing::readAll(conn, 5s); });
  EXPECT_FALSE(s.Stop());
  EXPECT_FALSE(std::filesystem::exists(addr));
  testing::Seen cut = seen.get();
  EXPECT_TRUE(cut.closed);
  EXPECT_LT(cut.after, 3s);
  EXPECT_TRUE(Call(base::Context::Background(), addr, {"status", ""}).err.Is(ErrNotRunning));
}

// The context's cancel runs the server's stop callback, then (here) a
// later callback that holds the cancelling thread until Serve has returned
// and the io_context it served on is gone; only then does the cancel let
// go of the callbacks it ran. Nothing the server's callback keeps may
// belong to that io_context (under ASan a kept strand is a use after free).
TEST(ControlServe, StopCallbackOutlivesTheServersIoContext) {
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  auto ctx = base::Context::Background().child();
  auto l = Listen(addr);
  ASSERT_TRUE(l) << l.error().Message();
  std::promise<void> listening;
  std::promise<base::Error> gone;
  auto gotGone = gone.get_future();
  std::thread server([&, l = std::move(*l)]() mutable {
    base::Error err;
    {
      boost::asio::io_context io(1);
      auto work = boost::asio::make_work_guard(io);
      std::thread runner([&io] { io.run(); });
      listening.set_value();
      err = Serve(ctx, std::move(l), std::make_shared<FakeHandler>(), io.get_executor());
      work.reset();
      io.stop();
      runner.join();
    }  // the io_context is destroyed here
    gone.set_value(err);
  });
  listening.get_future().wait();
  ASSERT_EQ(roundTrip(addr, "{\"op\":\"devices\"}\n").bytes, "{}\n");
  // Registered after Serve's own callback, so it runs after it.
  bool sawGone = false;
  auto hold = ctx.on_cancel([&] { sawGone = gotGone.wait_for(10s) == std::future_status::ready; });
  ctx.cancel();
  server.join();
  EXPECT_TRUE(sawGone) << "Serve did not return while the cancel was under way";
  EXPECT_FALSE(gotGone.get());
  EXPECT_FALSE(std::filesystem::exists(addr));
}

// An accept failure while the context lives ends Serve with that error
// (here EMFILE: the process may open no further descriptor).
TEST(ControlServe, AcceptFailureIsReturned) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers open descriptors of their own in their checks, which fail while none are left";
#endif
  TempDir dir;
  const std::string addr = dir / "agent.sock";
  testing::IoThreads io;
  auto ctx = base::Context::Background().child();
  std::future<base::Error> served;
  {
    auto l = Listen(addr);
    ASSERT_TRUE(l) << l.error().Message();
    // Serve blocks, so it gets a thread of its own and not one of io's; mutable lets the lambda
    // move the listener on into it.
    served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
      return Serve(ctx, std::move(l), std::make_shared<FakeHandler>(), io.io().get_executor());
    });
  }
  // A failed ASSERT returns early, and the future from std::async waits for Serve in its
  // destructor. Being declared after `served`, this is destroyed first and cancels the context, so
  // that wait ends.
  struct CancelAtEnd {
    base::Context c;
    ~CancelAtEnd() { c.cancel(); }
  } cancelAtEnd{ctx};
  ASSERT_EQ(roundTrip(addr, "{\"op\":\"devices\"}\n").bytes, "{}\n");

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  // Opened while descriptors are still to be had; connect itself needs no new one.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest unused number, and RLIMIT_NOFILE is one above the highest number
  // allowed. With 0 to 11 in use it gives 12, and a limit of 12 then leaves accept nothing to
  // open.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Succeeds although the server cannot accept: the kernel queues the connection in the listen
  // backlog. The result is only checked once the old limit is back, since a failed ASSERT here
  // would leave the process short of descriptors.
  int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  auto ready = served.wait_for(5s);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(client);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(ready, std::future_status::ready);
  base::Error err = served.get();
  EXPECT_TRUE(err.Is(std::errc::too_many_files_open)) << err.Message();
  EXPECT_EQ(err.Message().rfind("accept unix " + addr + ": ", 0), 0u) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(addr));
}

}  // namespace
}  // namespace kestrun::control
