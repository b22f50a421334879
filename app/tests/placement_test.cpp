#include <gtest/gtest.h>

#include "model/placement.hpp"

namespace kestrun::app {
namespace {

TEST(Placement, InsideTheFolderOrAnywhereWithTheVariable) {
  struct Case {
    const char* path;
    bool anywhere;
    bool want;
  };
  const Case cases[] = {
      {"/Applications/Kestrun Agent.app", false, true},
      {"/Applications/", false, true},
      {"/Applications", false, false},
      {"/Applications Old/Kestrun Agent.app", false, false},
      {"/Users/me/Downloads/Kestrun Agent.app", false, false},
      {"/Users/me/Downloads/Kestrun Agent.app", true, true},
      {"/applications/Kestrun Agent.app", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(inApplications(c.path, "/Applications/", c.anywhere), c.want) << c.path;
}

TEST(Placement, TheVariableCountsEvenWhenEmpty) {
  ::unsetenv(anywhereVariable);
  EXPECT_FALSE(inApplications("/home/me/Downloads/kestrun-app", "/usr/local/bin/"));
  ::setenv(anywhereVariable, "", 1);
  EXPECT_TRUE(inApplications("/home/me/Downloads/kestrun-app", "/usr/local/bin/"));
  ::unsetenv(anywhereVariable);
}

}  // namespace
}  // namespace kestrun::app
