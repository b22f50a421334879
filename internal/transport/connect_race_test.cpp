#include "transport/connect_race.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.hpp"
#include "testing/await.hpp"
#include "transport/runtime.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint Ep(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(ConnectRace, InterleavesTheFamiliesFromTheFirstOnesOwn) {
  struct Case {
    std::vector<tcp::endpoint> in, out;
  };
  auto a4 = Ep("127.0.0.1", 1), b4 = Ep("127.0.0.2", 1), c4 = Ep("127.0.0.3", 1);
  auto a6 = Ep("::1", 1), b6 = Ep("::2", 1);
  const Case cases[] = {
      {{}, {}},
      {{a4, b4}, {a4, b4}},
      {{a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {{a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {{b4, a6, b6}, {b4, a6, b6}},
  };
  for (const auto& c : cases) EXPECT_EQ(InterleaveFamilies(c.in), c.out);
}

// A loopback listener whose accept queue is full: SYNs to it go unanswered.
struct Silent {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<int> fillers;
  bool ok = false;
  Silent() {
    acceptor.open(tcp::v4());
    acceptor.bind(Ep("127.0.0.1", 0));
    acceptor.listen(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8 && !ok; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.push_back(fd);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (rc != 0 && poll(&p, 1, 300) == 0) ok = true;
    }
  }
  ~Silent() {
    for (int fd : fillers) close(fd);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

struct Outcome {
  std::optional<boost::system::error_code> ec;
  std::optional<tcp::endpoint> peer;
  bool drained = false;  // nothing was left running afterwards
};

// Runs a race on a context of its own, bounded by `limit`; `cancelAfter`
// emits a terminal cancellation to it.
Outcome RunRace(std::vector<tcp::endpoint> eps, std::chrono::milliseconds headStart,
                std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt,
                std::chrono::seconds limit = 5s) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  tcp::socket sock(strand);
  asio::cancellation_signal sig;
  asio::steady_timer canceller(strand);
  Outcome out;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> { out.ec = co_await ConnectRace(sock, eps, headStart); },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  if (cancelAfter) {
    canceller.expires_after(*cancelAfter);
    canceller.async_wait([&](boost::system::error_code ec) {
      if (!ec) sig.emit(asio::cancellation_type::terminal);
    });
  }
  io.run_for(limit);
  out.drained = io.stopped();
  boost::system::error_code ec;
  if (auto p = sock.remote_endpoint(ec); !ec) out.peer = p;
  return out;
}

TEST(ConnectRace, TheNextAttemptBeginsAfterTheHeadStartOrAtOnceOnAFailure) {
  asio::io_context io;
  tcp::acceptor good(io, Ep("127.0.0.1", 0));
  Silent silent;
  ASSERT_TRUE(silent.ok);
  tcp::acceptor closed(io, Ep("127.0.0.1", 0));
  auto refused = closed.local_endpoint();
  closed.close();

  // A silent first address: the second wins once the head start is over.
  auto r = RunRace({silent.endpoint(), good.local_endpoint()}, 100ms);
  ASSERT_TRUE(r.ec);
  EXPECT_FALSE(*r.ec) << r.ec->message();
  EXPECT_EQ(r.peer, good.local_endpoint());
  EXPECT_TRUE(r.drained) << "the silent attempt was not closed";

  // A refused first address hands over at once: a head start of a minute
  // is never waited out (the run is bounded by 5 s).
  r = RunRace({refused, good.local_endpoint()}, 60s);
  ASSERT_TRUE(r.ec);
  EXPECT_FALSE(*r.ec) << r.ec->message();
  EXPECT_EQ(r.peer, good.local_endpoint());

  // All refused: the last failure.
  r = RunRace({refused, refused}, 60s);
  ASSERT_TRUE(r.ec);
  EXPECT_EQ(*r.ec, asio::error::connection_refused);
}

TEST(ConnectRace, CancellingClosesEveryAttempt) {
  Silent silent;
  ASSERT_TRUE(silent.ok);
  auto r = RunRace({silent.endpoint(), silent.endpoint()}, 10ms, 100ms);
  ASSERT_TRUE(r.ec);
  EXPECT_EQ(*r.ec, asio::error::operation_aborted);
  EXPECT_FALSE(r.peer);
  EXPECT_TRUE(r.drained) << "an attempt was left running";
}

TEST(ConnectRace, TheDialsTimeLimitEndsIt) {
  // "localhost" is looked up, so its addresses race; the one it has here
  // never answers.
  Silent silent;
  ASSERT_TRUE(silent.ok);
  DialTarget t{false, "localhost", std::to_string(silent.endpoint().port()), "localhost", "/"};
  DialOptions o;
  o.timeout = 300ms;
  auto done = testing::Start(IoContext().get_executor(), DialWsConn(t, o));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the race outlived the dial's time limit";
  auto r = done.get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().Is(base::ErrDeadlineExceeded)) << r->error().Message();
}

}  // namespace
}  // namespace kestrun::transport
