#include "admin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "base/error.hpp"
#include "control/client.hpp"

namespace kestrun::agentcmd {
namespace {

TEST(Admin, AlignColumns) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"fingerprints two blanks after the longest name",
       "NAME\tFINGERPRINT\tPAIRED\nPixel\tabcd2345\t2025-03-07 09:05\niPhone of Ann\tzzzz7777\t2025-03-08 10:00\n",
       "NAME           FINGERPRINT  PAIRED\n"
       "Pixel          abcd2345     2025-03-07 09:05\n"
       "iPhone of Ann  zzzz7777     2025-03-08 10:00\n"},
      {"widths in characters, not bytes",
       "Zoë’s 📱\tx\ty\nPixel\tlonger\tz\n",
       "Zoë’s 📱  x       y\n"
       "Pixel    longer  z\n"},
      {"a stray byte counts as one character", "a\xff\tb\nabcd\tc\n", "a\xff    b\nabcd  c\n"},
      {"no minimum width; the last cell is never padded", "\tlast\n\tx\n", "  last\n  x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in), c.want) << c.name;
}

TEST(Admin, PermissionErrorsBecomeTheAdministratorMessage) {
  auto sys = [](std::errc e) {
    return base::Wrap(base::FromCode(std::make_error_code(e), "dial unix /x: connect"), "cannot reach the Kestrun agent");
  };
  const base::Error other = sys(std::errc::connection_reset);
  struct Case {
    base::Error in;
    bool admin;
  } cases[] = {
      {sys(std::errc::permission_denied), true},
      {sys(std::errc::operation_not_permitted), true},
      {other, false},
      {control::ErrNotRunning, false},
  };
  for (const auto& c : cases) {
    base::Error out = controlPermissionError(c.in);
    if (c.admin) {
      EXPECT_EQ(out.Message(), "only root and members of the kestrun group can pair or remove phones on this computer");
    } else {
      EXPECT_TRUE(out == c.in) << out.Message();  // the same error, not a copy
    }
  }
  EXPECT_FALSE(controlPermissionError({}));
}

}  // namespace
}  // namespace kestrun::agentcmd
