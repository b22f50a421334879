// Sanitizer builds run the programs built with the same sanitizer: a report
// in a child's output fails the test that ran it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "process.hpp"
#include "report_hook.hpp"

namespace kestrun::integration {
namespace {

using namespace std::chrono_literals;

TEST(Reports, FindsSanitizerReportsInChildOutput) {
  EXPECT_EQ(SanitizerReport("2026/01/02 online as x\nsession y: ended\n"), "");
  EXPECT_EQ(SanitizerReport("a\n==12==ERROR: AddressSanitizer: heap-use-after-free\n  #0 f\n"),
            "==12==ERROR: AddressSanitizer: heap-use-after-free\n  #0 f\n");
  EXPECT_EQ(SanitizerReport("WARNING: ThreadSanitizer: data race (pid=3)\n"),
            "WARNING: ThreadSanitizer: data race (pid=3)\n");
  EXPECT_EQ(SanitizerReport("ok\nx.cpp:3:5: runtime error: signed integer overflow\n"),
            "x.cpp:3:5: runtime error: signed integer overflow\n");
}

// A child that prints a report fails the test that ran it, naming the
// program and quoting the report; one with ordinary output does not.
TEST(Reports, AChildsReportFailsTheTestThatRanIt) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process p("/bin/sh", {"-c", "echo ok >&2; echo '==7==ERROR: AddressSanitizer: heap-use-after-free' >&2; "
                                    "echo '  #0 f' >&2"});
        EXPECT_EQ(p.Wait(30s), 0) << p.startError();
      },
      "sh reported:\n==7==ERROR: AddressSanitizer: heap-use-after-free\n  #0 f\n");

  Process quiet("/bin/sh", {"-c", "echo 'session y: ended' >&2"});
  EXPECT_EQ(quiet.Wait(30s), 0) << quiet.startError();
}

}  // namespace
}  // namespace kestrun::integration
