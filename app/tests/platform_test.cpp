// The Model's queues on Qt's event loop (work handed from the workers to
// the GUI thread, and dropped once the queues are gone), and the system
// tools the service runs (their output, failures, time-out and stop).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux_settings.hpp"
#include "platform/qt_queues.hpp"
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

// A QCoreApplication for the test's life (the GUI thread is the test's).
struct QtApp {
  int argc = 1;
  char name[18] = "app_platform_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

// Runs the event loop until `done` holds or `timeout` passes.
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Each worker posts its next item once the last one has run, so batches of
// one (each needing its own wake-up) mix with batches of several.
TEST(QtQueues, WorkFromEveryWorkerRunsOnTheGuiThreadInOrder) {
  QtApp qt;
  auto queues = std::make_unique<QtQueues>();
  const std::thread::id gui = std::this_thread::get_id();
  constexpr int jobs = 4, each = 100;
  std::vector<std::vector<int>> seen(jobs);  // GUI thread only
  std::vector<std::atomic<int>> done(jobs);
  int elsewhere = 0;
  std::shared_ptr<MainQueue> main = queues->Main();
  for (int j = 0; j < jobs; j++) {
    ASSERT_TRUE(queues->Background([main, j, &seen, &done, &elsewhere, gui] {
      const auto until = Clock::now() + 15s;
      for (int i = 0; i < each && Clock::now() < until; i++) {
        main->Post([j, i, &seen, &done, &elsewhere, gui] {
          if (std::this_thread::get_id() != gui) elsewhere++;
          seen[j].push_back(i);
          done[j]++;
        });
        while (done[j] <= i && Clock::now() < until) std::this_thread::yield();
      }
    }));
  }
  auto total = [&] {
    int n = 0;
    for (const auto& d : done) n += d;
    return n;
  };
  ASSERT_TRUE(RunEventsUntil([&] { return total() == jobs * each; })) << total() << " ran";
  queues.reset();  // joins the workers
  EXPECT_EQ(elsewhere, 0);
  std::vector<int> inOrder(each);
  for (int i = 0; i < each; i++) inOrder[i] = i;
  for (const auto& s : seen) EXPECT_EQ(s, inOrder);
}

TEST(QtQueues, NothingRunsOnceTheQueuesAreGone) {
  QtApp qt;
  auto queues = std::make_unique<QtQueues>();
  std::shared_ptr<MainQueue> main = queues->Main();
  std::atomic<bool> posted{false};
  bool ran = false;
  ASSERT_TRUE(queues->Background([main, &posted, &ran] {
    main->Post([&ran] { ran = true; });
    posted = true;
  }));
  // Posted, and not yet run: the GUI thread has not turned its loop.
  const auto until = Clock::now() + 15s;
  while (!posted && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(posted);
  queues.reset();
  main->Post([&ran] { ran = true; });  // the handle outlives the queues
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

TEST(RunTool, OutputFailuresTimeOutAndStop) {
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
      {"a signal", "sh", {"-c", "kill -9 $$"}, 10s, nullptr, "", "sh failed with status 9"},
      {"no input", "sh", {"-c", "cat; echo read"}, 10s, nullptr, "read\n", ""},
      {"cannot start", "kestrun-no-such-tool", {}, 10s, nullptr, "", "kestrun-no-such-tool: execvp: No such file or directory"},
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
}

// What the password window shows of enable-vnc's answer.
TEST(SharingAnswer, PasswordAndNoteFromTheAgentsOutput) {
  const std::string pwLine = "the VNC password for this computer is: Ab3dEf7h\n";
  struct Case {
    const char* what;
    std::string out, error;
    bool ok;
    SharingAnswer want;
  } cases[] = {
      {"started", pwLine + "the VNC server is running on 127.0.0.1:5900 (kestrun-vnc.service)\n", "", true,
       {"Ab3dEf7h", "the VNC server is running on 127.0.0.1:5900 (kestrun-vnc.service)", true}},
      {"no user manager", pwLine, "2027/01/04 19:17:50 no systemd user manager here (…): run …", false,
       {"Ab3dEf7h", "no systemd user manager here (…): run …", false}},
      {"no display", "", "2027/01/04 19:17:50 no X display to share", false, {"", "no X display to share", false}},
      {"an undated error", "", "kestrun-agent: execvp: No such file or directory", false,
       {"", "kestrun-agent: execvp: No such file or directory", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharingAnswer got = sharingAnswerOf(c.out, c.error, c.ok);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.note, c.want.note);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

}  // namespace
}  // namespace kestrun::app
