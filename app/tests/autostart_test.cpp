// The login item's entry file, read as the app reads it at start: a missing,
// hidden or unreadable entry is not registered, and whatever sits there
// never holds the app up.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fifo.hpp"

namespace kestrun::app {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, StatusReadsTheEntryWithoutBlocking) {
  std::string tmpl = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  AutostartEntry entry("/opt/kestrun/kestrun-app");
  ASSERT_EQ(entry.path(), (dir / "autostart/kestrun-app.desktop").string());
  EXPECT_EQ(entry.Status(), ServiceStatus::notRegistered) << "no entry yet";

  ASSERT_FALSE(entry.Register());
  EXPECT_EQ(entry.Status(), ServiceStatus::enabled);
  std::ofstream(entry.path(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(entry.Status(), ServiceStatus::notRegistered) << "a hidden entry is switched off";

  fs::remove(entry.path());
  ASSERT_TRUE(kestrun::testing::MakeFifo(entry.path()));
  auto fifo = kestrun::testing::RunBounded(entry.path(), std::chrono::seconds(5), [&] { return entry.Status(); });
  EXPECT_FALSE(fifo.blocked) << "reading the entry waited for a writer of the FIFO";
  EXPECT_EQ(fifo.value, ServiceStatus::notRegistered);

  fs::remove(entry.path());
  fs::create_symlink("/dev/zero", entry.path());
  EXPECT_EQ(entry.Status(), ServiceStatus::notRegistered) << "a device is no entry";
  ASSERT_FALSE(entry.Unregister());
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry.path())));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrun::app
