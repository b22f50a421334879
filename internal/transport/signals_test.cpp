#include "transport/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace kestrun::transport {
namespace {

using namespace std::chrono_literals;

bool blockedHere(int sig) {
  sigset_t now;
  sigemptyset(&now);
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

bool defaultAction(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

// SIGUSR1 stands in for SIGINT and SIGTERM: its default action would end
// the test program, so an untaken one fails the test loudly.
TEST(SignalContext, SignalCancelsThenItActsAsBeforeAgain) {
  ASSERT_FALSE(blockedHere(SIGUSR1));
  ASSERT_TRUE(defaultAction(SIGUSR1));
  {
    SignalContext signals({SIGUSR1});
    const base::Context& ctx = signals.context();
    EXPECT_TRUE(blockedHere(SIGUSR1));  // taken on the runtime only
    EXPECT_FALSE(blockedHere(SIGUSR2));  // no other signal is touched
    EXPECT_TRUE(defaultAction(SIGUSR2));
    EXPECT_FALSE(ctx.cancelled());
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(ctx.wait_for(10s));
    EXPECT_TRUE(ctx.err().Is(base::ErrCanceled));
  }
  EXPECT_FALSE(blockedHere(SIGUSR1));
  EXPECT_TRUE(defaultAction(SIGUSR1));
}

}  // namespace
}  // namespace kestrun::transport
