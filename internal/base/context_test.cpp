#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace kestrun::base {
namespace {

using namespace std::chrono_literals;

// Long enough that a correct implementation never hits it.
constexpr auto kWait = 10s;

// Where the deadlines run: one thread of their own, as the runtime's.
boost::asio::any_io_executor Timers() {
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}

TEST(Context, CancelReachesDescendantsOnly) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  Context sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());
  EXPECT_FALSE(root.err());

  root.cancel();
  EXPECT_TRUE(sibling.err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.err().Is(ErrCanceled));

  // A child made from a cancelled context is born cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  Context root;
  // A deadline far off has not fired right after it was set.
  EXPECT_FALSE(root.with_timeout(Timers(), 1h).cancelled());
  const auto set = Context::Clock::now();
  Context timed = root.with_timeout(Timers(), 20ms);
  Context below = timed.child();
  ASSERT_TRUE(below.wait_for(kWait));
  // Not early: the child saw the end only once the deadline had passed.
  EXPECT_GE(Context::Clock::now() - set, 20ms);
  EXPECT_TRUE(timed.err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(below.err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.cancelled());

  // A deadline already passed, and a parent's cancel before the deadline.
  EXPECT_TRUE(root.with_deadline(Timers(), Context::Clock::now() - 1s).err().Is(ErrDeadlineExceeded));
  Context far = root.with_timeout(Timers(), 1h);
  Context never = root.with_timeout(Timers(), Context::Clock::duration::max());
  root.cancel();
  EXPECT_TRUE(far.err().Is(ErrCanceled));
  EXPECT_TRUE(never.err().Is(ErrCanceled));
}

TEST(Context, WaitForTimesOutOnLiveContext) {
  Context c;
  EXPECT_FALSE(c.wait_for(10ms));
  EXPECT_FALSE(c.cancelled());
}

TEST(Context, OnCancel) {
  Context c;
  int runs = 0;
  auto reg = c.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);

  // Already cancelled: runs at once, in the caller.
  std::thread::id where;
  auto late = c.on_cancel([&] { ++runs, where = std::this_thread::get_id(); });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Context, DroppedRegistrationNeverRuns) {
  Context c;
  int runs = 0;
  auto reg = c.on_cancel([&] { ++runs; });
  { auto scoped = c.on_cancel([&] { ++runs; }); }
  reg.reset();
  Context::Registration moved = c.on_cancel([&] { runs += 10; });
  Context::Registration target;
  target = std::move(moved);
  c.cancel();
  EXPECT_EQ(runs, 10);
}

// A registration dropped while another thread runs its callback returns
// at once: nothing waits on one thread for a callback on another.
TEST(Context, ResetDoesNotWaitForARunningCallback) {
  Context c;
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto reg = c.on_cancel([&] {
    started = true;
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  for (int i = 0; i < 10000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  reg.reset();
  EXPECT_FALSE(finished);
  release = true;
  canceller.join();
  EXPECT_TRUE(finished);
}

TEST(Context, ResetInsideOwnCallbackDoesNotDeadlock) {
  Context c;
  Context::Registration reg;
  int runs = 0;
  reg = c.on_cancel([&] {
    ++runs;
    reg.reset();
  });
  c.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, ConcurrentCancelAndChildren) {
  constexpr int kThreads = 8;
  constexpr int kChildrenPerThread = 200;
  Context root;
  std::atomic<int> runs{0};
  auto reg = root.on_cancel([&] { ++runs; });

  std::vector<std::vector<Context>> kids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kChildrenPerThread; ++i) {
        Context k = root.child();
        // Children dropped while the parent may be cancelling must be safe.
        if (i % 2 == 0) kids[t].push_back(k);
        if (i == kChildrenPerThread / 2) root.cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs, 1);
  for (auto& list : kids) {
    for (auto& k : list) EXPECT_TRUE(k.err().Is(ErrCanceled));
  }
}

TEST(Context, ManyDeadlinesFireOnTheirOwn) {
  Context root;
  std::vector<Context> timed;
  for (int i = 0; i < 50; ++i) timed.push_back(root.with_timeout(Timers(), std::chrono::milliseconds(1 + i % 5)));
  for (auto& c : timed) {
    ASSERT_TRUE(c.wait_for(kWait));
    EXPECT_TRUE(c.err().Is(ErrDeadlineExceeded));
  }
  EXPECT_FALSE(root.cancelled());
}

}  // namespace
}  // namespace kestrun::base
