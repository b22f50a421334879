// kestrun-relay as a process: how SIGINT and SIGTERM end it, with and
// without a drain time.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "programs.hpp"

namespace kestrun::integration {
namespace {

using namespace std::chrono_literals;

// What follows `text` on its line of `out` ("" when it is not there).
std::string LineAfter(const std::string& out, const std::string& text) {
  auto at = out.find(text);
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(RelayProgram, SignalsEndItWithTheirReasonAndASecondOneCutsTheDrainShort) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> signals;  // the second is sent once the drain has begun
    std::string stopping;      // the drain's line; "" when there is none
    std::string shutdown;
    std::chrono::milliseconds atLeast;  // from the first signal to the exit
  };
  const Case cases[] = {
      {"interrupt", {}, {SIGINT}, "", "shutting down (interrupt)", 0ms},
      {"terminate", {}, {SIGTERM}, "", "shutting down (terminated)", 0ms},
      {"drain runs out", {"-drain", "300ms"}, {SIGINT}, "stopping in 300ms (interrupt)", "shutting down (interrupt)",
       300ms},
      {"second signal", {"-drain", "1h"}, {SIGTERM, SIGINT}, "stopping in 1h0m0s (terminated)",
       "shutting down (second signal)", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(c.args);
    ASSERT_TRUE(relay.ok()) << relay.failure();
    Process& p = relay.proc();
    const std::size_t from = p.Err().size();
    const auto start = std::chrono::steady_clock::now();
    p.Signal(c.signals[0]);
    if (!c.stopping.empty()) {
      ASSERT_TRUE(p.WaitErr(c.stopping, 10s, from)) << p.Err();
    }
    if (c.signals.size() > 1) p.Signal(c.signals[1]);
    auto status = p.Wait(20s);
    ASSERT_TRUE(status) << "the relay did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    const std::string out = p.Err().substr(from);
    EXPECT_EQ(LineAfter(out, "stopping in "), c.stopping) << out;
    EXPECT_EQ(LineAfter(out, "shutting down"), c.shutdown) << out;
    if (!c.stopping.empty()) {
      EXPECT_LT(out.find("stopping in "), out.find("shutting down")) << out;
    }
  }
}

}  // namespace
}  // namespace kestrun::integration
