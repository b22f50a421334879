#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrun::base {
namespace {

using namespace std::chrono_literals;

// Long enough that a correct implementation never hits it.
constexpr auto kWait = 10s;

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
  EXPECT_FALSE(root.with_timeout(1h).cancelled());
  const auto set = Context::Clock::now();
  Context timed = root.with_timeout(20ms);
  Context below = timed.child();
  ASSERT_TRUE(below.wait_for(kWait));
  // Not early: the child saw the end only once the deadline had passed.
  EXPECT_GE(Context::Clock::now() - set, 20ms);
  EXPECT_TRUE(timed.err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(below.err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.cancelled());

  // A deadline already passed, and a parent's cancel before the deadline.
  EXPECT_TRUE(root.with_deadline(Context::Clock::now() - 1s).err().Is(ErrDeadlineExceeded));
  Context far = root.with_timeout(1h);
  Context never = root.with_timeout(Context::Clock::duration::max());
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

TEST(Context, ResetWaitsForRunningCallback) {
  Context c;
  std::atomic<bool> started{false}, finished{false};
  auto reg = c.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  for (int i = 0; i < 10000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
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
  for (int i = 0; i < 50; ++i) timed.push_back(root.with_timeout(std::chrono::milliseconds(1 + i % 5)));
  for (auto& c : timed) {
    ASSERT_TRUE(c.wait_for(kWait));
    EXPECT_TRUE(c.err().Is(ErrDeadlineExceeded));
  }
  EXPECT_FALSE(root.cancelled());
}

// The deadline thread waits for the earliest entry while new deadlines keep
// arriving; once the queue is large enough, adding one drops the entries of
// contexts already gone, which may include the very one being waited for.
TEST(Context, SweepWhileTheDeadlineThreadWaits) {
  Context root;
  {
    Context first = root.with_timeout(2s);
    // Give the deadline thread time to start waiting for `first`.
    std::this_thread::sleep_for(50ms);
  }
  // Each of these ends at once, so the queue fills with entries of gone
  // contexts and sweeps them (and the first one) more than once.
  for (int i = 0; i < 5000; ++i) (void)root.with_timeout(1h);
  // The service still works.
  Context late = root.with_timeout(20ms);
  ASSERT_TRUE(late.wait_for(kWait));
  EXPECT_TRUE(late.err().Is(ErrDeadlineExceeded));
}

// A callback that throws must not leave the context half-cancelled: the
// other callbacks still run, and registrations can still be dropped.
TEST(Context, ThrowingCallbackIsContained) {
  Context c;
  int runs = 0;
  auto bad = c.on_cancel([] { throw std::runtime_error("callback failed"); });
  auto good = c.on_cancel([&] { ++runs; });
  Context kid = c.child();
  EXPECT_NO_THROW(c.cancel());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(kid.cancelled());
  // A reset from another thread waits only while callbacks run.
  std::thread other([&] { bad.reset(); });
  other.join();
  // Registering on a cancelled context runs the callback in the caller.
  EXPECT_NO_THROW((void)c.on_cancel([] { throw std::runtime_error("late"); }));
}

}  // namespace
}  // namespace kestrun::base
