#include "base/accept_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/buffer.hpp>

namespace kestrun::base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One loop on a single-threaded io_context, driven by the test.
struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::steady_timer wake{io};
  std::size_t live = 0;
  bool stop = false;
  bool decline = false;
  std::vector<tcp::socket> served;
  std::vector<tcp::socket> peers;
  std::optional<boost::system::error_code> ended;

  void start(std::size_t max, bool refuse = false) {
    auto stopped = [this] { return stop; };
    auto executor = [this] { return io.get_executor(); };
    auto serve = [this](tcp::socket s) {
      if (decline) return false;
      served.push_back(std::move(s));
      return true;
    };
    auto done = [this](std::exception_ptr, boost::system::error_code ec) { ended = ec; };
    if (refuse) {
      asio::co_spawn(io, AcceptRefusingOverBound(acceptor, live, max, stopped, executor, serve), done);
    } else {
      asio::co_spawn(io, AcceptBounded(acceptor, wake, live, max, stopped, executor, serve), done);
    }
  }
  void connect(int n) {
    for (int i = 0; i < n; ++i) peers.emplace_back(io).connect(acceptor.local_endpoint());
  }
  // Runs handlers until `done` holds or a few seconds pass.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return done();
  }
  void endOne() {
    --live;
    wake.cancel();
  }
};

TEST(AcceptBounded, ServesAtMostMaxAtOnce) {
  Fixture f;
  f.start(2);
  f.connect(3);
  ASSERT_TRUE(f.runUntil([&] { return f.served.size() == 2; }));
  // The third is in the backlog, where an accept would take it at once.
  f.io.poll();
  f.io.poll();
  EXPECT_EQ(f.served.size(), 2u);
  EXPECT_EQ(f.live, 2u);
  f.endOne();
  ASSERT_TRUE(f.runUntil([&] { return f.served.size() == 3; }));
  EXPECT_EQ(f.live, 2u);
  EXPECT_FALSE(f.ended);
}

TEST(AcceptBounded, RefusingClosesWhatIsOverTheBound) {
  Fixture f;
  f.start(1, true);
  f.connect(2);
  ASSERT_TRUE(f.runUntil([&] { return f.served.size() == 1; }));
  // The second peer is closed rather than kept waiting.
  std::optional<boost::system::error_code> read;
  char byte;
  f.peers[1].async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { read = ec; });
  ASSERT_TRUE(f.runUntil([&] { return read.has_value(); }));
  EXPECT_EQ(*read, asio::error::eof);
  EXPECT_EQ(f.served.size(), 1u);
  f.endOne();
  f.connect(1);
  ASSERT_TRUE(f.runUntil([&] { return f.served.size() == 2; }));
}

TEST(AcceptBounded, EndsWhenStoppedDeclinedOrFailing) {
  {  // stopped while waiting at the bound
    Fixture f;
    f.start(1);
    f.connect(1);
    ASSERT_TRUE(f.runUntil([&] { return f.served.size() == 1; }));
    f.stop = true;
    f.wake.cancel();
    ASSERT_TRUE(f.runUntil([&] { return f.ended.has_value(); }));
    EXPECT_FALSE(*f.ended);
  }
  {  // the handler declines: not counted
    Fixture f;
    f.decline = true;
    f.start(4);
    f.connect(1);
    ASSERT_TRUE(f.runUntil([&] { return f.ended.has_value(); }));
    EXPECT_FALSE(*f.ended);
    EXPECT_EQ(f.live, 0u);
  }
  {  // accepting fails
    Fixture f;
    f.start(4);
    f.io.poll();
    f.acceptor.close();
    ASSERT_TRUE(f.runUntil([&] { return f.ended.has_value(); }));
    EXPECT_EQ(*f.ended, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace kestrun::base
