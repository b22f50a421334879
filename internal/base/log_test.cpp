/*
 * Points the process logger at a temporary file, logs from one thread and then from several at
 * once, and reads the file back to show that lines come out prefixed, ended once and unbroken. The
 * redirect is undone before the file is read and closed.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrun::base
