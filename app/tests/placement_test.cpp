/*
 * Checks the rule that decides whether the app is in its applications folder, first with the
 * override passed in as a flag, then with what the running platform's profile and environment say.
 */
#include <gtest/gtest.h>

#include "model/placement.hpp"
#include "platform/profile.hpp"

namespace kestrun::app {
namespace {

TEST(Placement, InsideTheFolderOrAnywhereWithTheVariable) {
  struct Case {
    const char* path;
    bool anywhere;
    bool want;
  };
  // The match is a case-sensitive prefix that includes the final slash: "/Applications Old/..."
  // and "/Applications" fail, while "/Applications/" itself passes. The flag overrides the path.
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

// Where the profile has no placement alert the app runs from anywhere, and
// the old override variable means nothing.
TEST(Placement, ThisPlatformsRule) {
  const platform::Profile& p = platform::current();
  ::unsetenv("KESTRUN_AGENT_ANYWHERE");
  EXPECT_EQ(inApplications("/home/me/Downloads/kestrun-app", "/usr/local/bin/"), !p.placementAlert);
  // Only a profile that names an override variable can be tested with it.
  if (!p.placementOverride.empty()) {
    const std::string var(p.placementOverride);
    ::setenv(var.c_str(), "", 1);
    EXPECT_TRUE(inApplications("/home/me/Downloads/kestrun-app", "/usr/local/bin/"));
    ::unsetenv(var.c_str());
  }
}

}  // namespace
}  // namespace kestrun::app
