// Included by a test program that runs child programs: a sanitizer report in
// a child's output fails the running test. Installed when the tests start
// rather than during static initialisation, where the hook's own storage
// (in another translation unit) may be initialised later and drop it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "process.hpp"

namespace kestrun::integration {

class ReportHookEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    SetReportHook([](const std::string& program, const std::string& report) {
      ADD_FAILURE() << program << " reported:\n" << report;
    });
  }
  void TearDown() override { SetReportHook(nullptr); }
};

// One per program, however many of its files include this.
[[maybe_unused]] inline ::testing::Environment* const reportHookEnvironment =
    ::testing::AddGlobalTestEnvironment(new ReportHookEnvironment);

}  // namespace kestrun::integration
