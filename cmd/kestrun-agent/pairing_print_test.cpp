#include "pairing_print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"

namespace kestrun::agentcmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The block as a grid of modules, true for light: each character is two
// module rows.
std::vector<std::vector<bool>> modules(const std::string& block) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "\u2588") == 0) {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else {
        ADD_FAILURE() << "unexpected character in line: " << line;
        return {};
      }
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// The modules as a grey-scale image (light white), `scale` pixels each.
void writePGM(const fs::path& path, const std::vector<std::vector<bool>>& rows, int scale) {
  const int w = static_cast<int>(rows[0].size()) * scale, h = static_cast<int>(rows.size()) * scale;
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  for (const auto& row : rows)
    for (int sy = 0; sy < scale; sy++)
      for (bool light : row)
        for (int sx = 0; sx < scale; sx++) f.put(light ? char(255) : char(0));
}

std::string findInPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / tool;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// The smallest size that holds `n` bytes at level L (versions 1 to 12).
int byteModeSizeL(std::size_t n) {
  const std::size_t capacity[] = {17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367};
  for (int v = 1; v <= 12; v++)
    if (n <= capacity[v - 1]) return 17 + 4 * v;
  return -1;
}

std::string realInvite() {
  pairing::Invite inv;
  inv.Relay = "wss://relay.kestrun.app";
  inv.AgentKey.resize(91);  // the size of a P-256 SubjectPublicKeyInfo
  for (std::size_t i = 0; i < inv.AgentKey.size(); i++) inv.AgentKey[i] = static_cast<std::uint8_t>(i * 37 + 11);
  inv.Secret.assign(16, 0xa5);
  inv.Name = "Ann's MacBook Pro";
  inv.Proto = "vnc";
  return inv.URI();
}

TEST(QRCode, BlockScansBackToItsText) {
  const std::string zbarimg = findInPath("zbarimg");
  ASSERT_FALSE(zbarimg.empty()) << "zbarimg is missing: run scripts/bootstrap.sh (it installs zbar-tools)";

  const std::string invite = realInvite();
  struct Case {
    std::string text;
    int size;  // modules per side: the smallest version for the most compact mode
  } cases[] = {
      {invite, byteModeSizeL(invite.size())},
      {std::string(41, '7'), 21},                  // numeric: 41 digits fit version 1
      {"KESTRUN-PAIR:1 ABCDEFGHIJ", 21},           // alphanumeric: 25 characters fit version 1
      {"kestrun-pair:1?k=abcdefgh", 25},           // 25 bytes: version 2, which would also hold them at M
  };
  ASSERT_GT(cases[0].size, 0);

  for (const auto& c : cases) {
    auto block = qrBlock(c.text);
    ASSERT_TRUE(block) << block.error().Message();
    auto rows = modules(*block);
    ASSERT_FALSE(rows.empty());
    const std::size_t width = c.size + 8, lines = rows.size() / 2;
    EXPECT_EQ(lines, (width + 1) / 2) << c.text;
    for (const auto& r : rows) ASSERT_EQ(r.size(), width) << c.text;
    // Two lines of quiet zone on top; the last line is quiet zone over the
    // dark padding row.
    for (std::size_t y = 0; y < 4; y++) EXPECT_EQ(rows[y], std::vector<bool>(width, true)) << y;
    EXPECT_EQ(rows[rows.size() - 2], std::vector<bool>(width, true));
    EXPECT_EQ(rows.back(), std::vector<bool>(width, false));
    // Error-correction level L: the format bits at (0,8) and (1,8) are dark.
    EXPECT_FALSE(rows[4 + 8][4 + 0]);
    EXPECT_FALSE(rows[4 + 8][4 + 1]);

    fs::path image = fs::temp_directory_path() / ("kestrun-qr-" + std::to_string(getpid()) + ".pgm");
    rows.pop_back();  // the padding row is not part of the picture
    writePGM(image, rows, 8);
    integration::Process scan(zbarimg, {"--raw", "-q", image.string()});
    ASSERT_TRUE(scan.started()) << scan.startError();
    EXPECT_EQ(scan.Wait(30s), 0) << scan.Err();
    EXPECT_EQ(scan.Out(), c.text + "\n");
    fs::remove(image);
  }
}

// Everything written to a FILE* by `fn`.
template <class F>
std::string captured(F fn) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(Pairing, ShowPairingPrintsInviteOrLogsFailure) {
  const std::string uri = realInvite();
  auto inv = pairing::ParseURI(uri);
  ASSERT_TRUE(inv) << inv.error().Message();

  std::vector<std::string> logged;
  auto logf = [&](std::string_view m) { logged.emplace_back(m); };
  std::string out = captured([&](std::FILE* f) { showPairing([&] { return base::Result<pairing::Invite>(*inv); }, logf, f); });
  EXPECT_EQ(out, "\nScan with the phone's camera, or in Kestrun with Pair a Computer (valid 5 minutes, one phone):\n" +
                     qrBlock(uri).value() + "\nOr pair a desktop client with:\n  " + uri + "\n\n");
  EXPECT_TRUE(logged.empty());

  out = captured([&](std::FILE* f) {
    showPairing([] { return base::Result<pairing::Invite>(base::NewError("no window for you")); }, logf, f);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(logged, std::vector<std::string>{"pairing: no window for you"});
}

TEST(Pairing, PromptShowsOneCodePerLine) {
  const std::string fits(maxPromptLine - 1, 'x'), tooLong(maxPromptLine, 'x');
  struct Case {
    std::string input;
    int shows;
  } cases[] = {
      {"", 0},
      {"\n", 1},
      {"\n\nhello\n", 3},
      {"last line without end", 1},
      {fits + "\n\n", 2},
      {"\n" + tooLong + "\n\n", 1},  // the long line ends the prompt
  };
  fs::path file = fs::temp_directory_path() / ("kestrun-prompt-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.input;
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int shows = 0;
    promptLines(fd, [&] { shows++; });
    close(fd);
    EXPECT_EQ(shows, c.shows) << c.input.substr(0, 30);
  }
  fs::remove(file);
}

}  // namespace
}  // namespace kestrun::agentcmd
