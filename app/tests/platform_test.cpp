// The system tools the service runs: their output, failures, time-out and
// stop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/systemd_service.hpp"

#if defined(__SANITIZE_THREAD__)
// The Qt suppressions of the app's other tests (tests/tsan-qt.supp), built
// in: this program runs Qt in its own process.
extern "C" const char* __tsan_default_suppressions() {
  return
#include "tsan_qt_supp.inc"
      ;
}
#endif

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A QCoreApplication for the test's life, as in the app.
struct QtApp {
  int argc = 1;
  char name[18] = "app_platform_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

TEST(RunTool, OutputFailuresTimeOutAndStop) {
  QtApp qt;
  std::atomic<bool> stopped{true};
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    const std::atomic<bool>* stop;
    std::string out;  // on success
    std::string err;  // else the error's text
  };
  const Case cases[] = {
      {"output", "sh", {"-c", "echo out; echo noise >&2"}, 10s, nullptr, "out\n", ""},
      {"standard error's last line", "sh", {"-c", "echo first >&2; echo why >&2; exit 3"}, 10s, nullptr, "", "why"},
      {"a status and nothing said", "sh", {"-c", "exit 4"}, 10s, nullptr, "", "sh failed with status 4"},
      {"time-out", "sleep", {"30"}, 300ms, nullptr, "", "sleep did not finish"},
      {"stop", "sleep", {"30"}, 20s, &stopped, "", "sleep did not finish"},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    auto r = runTool(c.program, c.args, c.timeout, c.stop);
    auto took = Clock::now() - start;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
    EXPECT_LT(took, 10s) << c.name;
  }
  auto missing = runTool("kestrun-no-such-tool", {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("kestrun-no-such-tool: ", 0), 0u) << missing.error().Message();
}

}  // namespace
}  // namespace kestrun::app
