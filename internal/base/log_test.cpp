#include "base/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrun::base {
namespace {

// The text after a "2025/03/07 09:05:03 " prefix, or nullopt without one.
std::optional<std::string> Body(const std::string& line) {
  // A 'd' stands for a digit and other characters for themselves. Only the shape is checked, so
  // "9999/99/99 99:99:99 " would pass too.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
}

std::string ReadAll(std::FILE* f) {
  // The stream was last written to and stands at its end; it has to be flushed and rewound before
  // reading.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(Log, LinesArePrefixedEndedAndWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  SetLogOutput(f);
  Log("first");
  Log("second\n");
  ProcessLogger()("third");
  constexpr int kThreads = 6, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Log("thread " + std::to_string(t) + " " + std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // Has to come before fclose, since the logger would otherwise keep a pointer to a closed file.
  SetLogOutput(nullptr);
  std::string text = ReadAll(f);
  std::fclose(f);

  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::vector<std::string> bodies;
  for (std::string line; std::getline(in, line);) {
    auto body = Body(line);
    ASSERT_TRUE(body) << line;
    bodies.push_back(*body);
  }
  // 3 + 6 * 150 = 903 lines; a torn or merged line would change the count or fail the prefix
  // check.
  ASSERT_EQ(bodies.size(), 3u + kThreads * kLines);
  EXPECT_EQ(bodies[0], "first");
  EXPECT_EQ(bodies[1], "second");
  EXPECT_EQ(bodies[2], "third");
  const std::string tail = " " + std::string(200, 'x');
  for (std::size_t i = 3; i < bodies.size(); ++i) {
    const std::string& b = bodies[i];
    // "thread " and a one-digit thread number make 8 bytes, so this holds for up to ten threads.
    ASSERT_EQ(b.size(), 8 + tail.size()) << b;
    EXPECT_EQ(b.substr(0, 7), "thread ");
    EXPECT_EQ(b.substr(8), tail);
  }
}

// The bodies of the lines of `text`; nullopt when one lacks the prefix or
// the text does not end with a line end.
std::optional<std::vector<std::string>> Bodies(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto body = Body(line);
    if (!body) return std::nullopt;
    out.push_back(*body);
  }
  return out;
}

TEST(Log, TheMainThreadsLineIsOutWhenLogReturns) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  SetLogOutput(f);
  Log("from the main thread");
  // Read past the logger, as another program reading the file would.
  char buf[256];
  ssize_t n = ::pread(::fileno(f), buf, sizeof buf, 0);
  SetLogOutput(nullptr);
  std::fclose(f);
  auto bodies = Bodies(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  ASSERT_TRUE(bodies);
  EXPECT_EQ(*bodies, std::vector<std::string>{"from the main thread"});
}

// A pipe that nobody reads: the logging thread goes on, the lines that did
// not fit are counted in one line, and the rest come out whole and in order.
TEST(Log, AStuckOutputDoesNotHoldTheThreadThatLogs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* w = ::fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  SetLogOutput(w);
  // Three times what the hand-off holds: more than the queue, the batch the
  // writer is stuck on and the pipe together.
  const std::string pad(990, 'x');
  const std::size_t lines = 3 * logQueueLimit / pad.size();
  auto logging = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < lines; ++i) Log(std::to_string(i) + " " + pad);
  });
  const bool wentOn = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  logging.wait();
  EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));
  SetLogOutput(nullptr);
  std::fclose(w);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(wentOn) << "the logging thread waited on the output";

  auto bodies = Bodies(got);
  ASSERT_TRUE(bodies);
  std::size_t written = 0, dropped = 0;
  long last = -1;
  const std::string notice = " log lines dropped: the log output could not keep up";
  for (const std::string& b : *bodies) {
    std::size_t space = b.find(' ');
    ASSERT_NE(space, std::string::npos) << b;
    long n = std::stol(b.substr(0, space));
    if (b.substr(space) == notice) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_EQ(b.substr(space + 1), pad);
    EXPECT_GT(n, last);
    last = n;
    ++written;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(written + dropped, lines);
}

// Matches standard error by a predicate, saying what it is about.
template <class Pred>
class ErrMatcher : public testing::MatcherInterface<const std::string&> {
 public:
  ErrMatcher(Pred pred, std::string what) : pred_(std::move(pred)), what_(std::move(what)) {}
  bool MatchAndExplain(const std::string& err, testing::MatchResultListener*) const override { return pred_(err); }
  void DescribeTo(std::ostream* os) const override { *os << what_; }

 private:
  Pred pred_;
  std::string what_;
};

template <class Pred>
testing::Matcher<const std::string&> ErrIs(Pred pred, std::string what) {
  return testing::MakeMatcher(new ErrMatcher<Pred>(std::move(pred), std::move(what)));
}

// An output that takes nothing until it is opened, and then passes what it
// is given to standard error a byte at a time, as slowly as a device that
// is still busy when the process ends.
struct Gate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool open = false;
  static void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  static ssize_t Write(void*, const char* buf, std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [] { return open; })) return -1;
    for (std::size_t i = 0; i < n; ++i) {
      if (::write(2, buf + i, 1) != 1) return -1;
    }
    return static_cast<ssize_t>(n);
  }
  static std::FILE* File() { return ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, Write, nullptr, nullptr}); }
};

// Lines queued by other threads while the output is held up are written
// when the process exits right after them.
TEST(LogDeathTest, ExitWritesEveryQueuedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kThreads = 4, kLines = 50;
  const std::string pad(200, 'y');
  auto logThenExit = [&] {
    FlushLog(std::chrono::seconds(0));  // the logger's own exit step goes first
    std::atexit(Gate::Open);            // and so runs after this one
    SetLogOutput(Gate::File());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &pad] {
        for (int i = 0; i < kLines; ++i) Log(std::to_string(t) + " " + std::to_string(i) + " " + pad);
      });
    }
    for (auto& th : threads) th.join();
    std::exit(0);
  };
  auto everyLine = [&](const std::string& err) {
    auto bodies = Bodies(err);
    if (!bodies || bodies->size() != kThreads * kLines) return false;
    std::vector<int> next(kThreads, 0);
    for (const std::string& b : *bodies) {
      int t = b[0] - '0';
      if (t < 0 || t >= kThreads || b != std::to_string(t) + " " + std::to_string(next[t]) + " " + pad) return false;
      ++next[t];
    }
    return true;
  };
  EXPECT_EXIT(logThenExit(), testing::ExitedWithCode(0), ErrIs(everyLine, "every line, whole and in order"));
}

// The programs wait for SIGTERM on a thread of their own with the signal
// blocked everywhere else, possibly after the logger has started.
TEST(LogDeathTest, TheWriterTakesNoSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logThenWaitForSIGTERM = [] {
    Log("started");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::kill(::getpid(), SIGTERM);
    const timespec limit{30, 0};
    std::exit(sigtimedwait(&set, nullptr, &limit) == SIGTERM ? 0 : 1);
  };
  EXPECT_EXIT(logThenWaitForSIGTERM(), testing::ExitedWithCode(0), "started");
}

}  // namespace
}  // namespace kestrun::base
