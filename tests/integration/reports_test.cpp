// Sanitizer builds run the programs built with the same sanitizer: a report
// in a child's output fails the test that ran it.
#include <gtest/gtest.h>

#include "process.hpp"

namespace kestrun::integration {
namespace {

const bool installed = [] {
  SetReportHook([](const std::string& program, const std::string& report) {
    ADD_FAILURE() << program << " reported:\n" << report;
  });
  return true;
}();

TEST(Reports, FindsSanitizerReportsInChildOutput) {
  EXPECT_TRUE(installed);
  EXPECT_EQ(SanitizerReport("2026/01/02 online as x\nsession y: ended\n"), "");
  EXPECT_EQ(SanitizerReport("a\n==12==ERROR: AddressSanitizer: heap-use-after-free\n  #0 f\n"),
            "==12==ERROR: AddressSanitizer: heap-use-after-free\n  #0 f\n");
  EXPECT_EQ(SanitizerReport("WARNING: ThreadSanitizer: data race (pid=3)\n"),
            "WARNING: ThreadSanitizer: data race (pid=3)\n");
  EXPECT_EQ(SanitizerReport("ok\nx.cpp:3:5: runtime error: signed integer overflow\n"),
            "x.cpp:3:5: runtime error: signed integer overflow\n");
}

}  // namespace
}  // namespace kestrun::integration
