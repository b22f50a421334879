#include "base/computer_name.hpp"

#include <gtest/gtest.h>

namespace kestrun::base {
namespace {

TEST(Name, ShortHostname) {
  const std::pair<const char*, const char*> cases[] = {
      {"anns-mac.local", "anns-mac"}, {"a.b.c", "a"}, {"plain", "plain"}, {"", "computer"}, {".local", "computer"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(shortHostname(raw), want) << raw;
  EXPECT_EQ(hostname().find('.'), std::string::npos);
  EXPECT_FALSE(hostname().empty());
}

TEST(Name, ComputerNameFallsBackToHostname) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/bin/sh", {"-c", "printf '  Ann'\\''s Mac\\n\\n'"}, "Ann's Mac"},
      {"/bin/sh", {"-c", "printf '  \\n'"}, hostname()},              // prints nothing
      {"/bin/sh", {"-c", "echo Ann; exit 3"}, hostname()},           // fails
      {"/nonexistent/scutil", {"--get", "ComputerName"}, hostname()},  // missing
  };
  for (const auto& c : cases) EXPECT_EQ(computerNameUsing(c.tool, c.args), c.want) << c.args.back();
}

}  // namespace
}  // namespace kestrun::base
