/*
 * Exercises the pairing window's one-time secret with times supplied by the tests, so that expiry
 * is checked to the nanosecond without waiting. A helper opens windows at one fixed instant. The
 * table test replays a sequence of right and wrong secrets against a new window per case, and the
 * last test lets many threads redeem one window together. Results are compared with the shared
 * error constants, and no error means the secret was accepted.
 */
#include "pairing/window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::pairing {
namespace {

using namespace std::chrono_literals;

// Opening and redeeming both take the time as an argument, so steps are given relative to this
// instant; with a 5 minute lifetime the window ends at t0 + 5min.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

std::shared_ptr<Window> open() {
  auto w = Window::NewWindow(t0);
  EXPECT_TRUE(w.ok());
  return w.ok() ? *w : nullptr;
}

TEST(Window, Opens) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Secret().size(), 16u);
  EXPECT_NE(a->Secret(), b->Secret());
  EXPECT_EQ(a->expires(), t0 + 5min);
  EXPECT_EQ(ErrClosed.Message(), "pairing is not open on this computer (show a new QR code)");
  EXPECT_EQ(ErrWrongSecret.Message(), "this QR code is not valid any more (show a new one)");
}

TEST(Window, RedeemSequences) {
  enum Secret { right, wrong, shorter, longer };
  struct Step {
    Secret secret;
    Clock::duration at;  // after opening
    const Error* want;   // nullptr: no error
  };
  const Error* ok = nullptr;
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"right twice", {{right, 1s, ok}, {right, 2s, &ErrClosed}}},
      {"three wrong, then right",
       {{wrong, 1s, &ErrWrongSecret}, {wrong, 2s, &ErrWrongSecret}, {wrong, 3s, &ErrWrongSecret},
        {right, 4s, &ErrClosed}}},
      {"wrong lengths count, two failures still open",
       {{shorter, 0s, &ErrWrongSecret}, {longer, 0s, &ErrWrongSecret}, {right, 0s, ok}}},
      {"exactly at expiry", {{right, 5min, ok}}},
      {"1ns after expiry", {{right, 5min + 1ns, &ErrClosed}}},
      {"late attempts change nothing",
       {{wrong, 6min, &ErrClosed}, {wrong, 6min, &ErrClosed}, {wrong, 6min, &ErrClosed},
        {right, 5min, ok}}},
  };
  for (const auto& c : cases) {
    // Failures and use are remembered by the window, so a case must not share one with another.
    auto w = open();
    ASSERT_TRUE(w);
    Bytes secrets[4] = {w->Secret(), w->Secret(), w->Secret(), w->Secret()};
    // Flips one bit in the last of the 16 bytes, so a comparison that ignored the tail would
    // wrongly accept it.
    secrets[wrong][15] ^= 1;
    secrets[shorter].pop_back();
    // The right secret plus one byte: only the length check tells it apart.
    secrets[longer].push_back(0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Error got = w->Redeem(secrets[s.secret], t0 + s.at);
      if (s.want == nullptr) {
        EXPECT_FALSE(got) << c.name << " step " << i << ": " << got.Message();
      } else {
        EXPECT_EQ(got, *s.want) << c.name << " step " << i << ": " << got.Message();
      }
    }
  }
}

// Many presenters at once: exactly one right secret wins, and every wrong
// one is counted.
TEST(Window, ConcurrentRedeem) {
  constexpr int threads = 32;
  for (bool right : {true, false}) {
    auto w = open();
    ASSERT_TRUE(w);
    Bytes secret = w->Secret();
    if (!right) secret[0] ^= 0xff;
    std::atomic<int> success{0}, wrongs{0}, closed{0};
    // Holds the threads back until they have all been created, so that their calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        Error e = w->Redeem(secret, t0 + 1s);
        if (!e) ++success;
        else if (e == ErrWrongSecret) ++wrongs;
        else if (e == ErrClosed) ++closed;
      });
    go = true;
    for (auto& t : ts) t.join();
    if (right) {
      EXPECT_EQ(success, 1);
      EXPECT_EQ(closed, threads - 1);
    } else {
      // Three callers use up the allowed failures; the other 29 of 32 find the window closed.
      EXPECT_EQ(wrongs, maxFailures);
      EXPECT_EQ(closed, threads - maxFailures);
    }
  }
}

}  // namespace
}  // namespace kestrun::pairing
