#include "commands.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "common.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "version.hpp"

namespace kestrun::agentcmd {
namespace {

using namespace std::chrono_literals;
using integration::Process;

// A copy of the usage line in commands.cpp, which sits in an unnamed namespace and can't be
// reached from here. Both texts must change together.
const std::string usageText =
    "usage: kestrun-agent run|pair|status|devices|revoke|install|uninstall|enable-rdp|enable-vnc|disable-vnc|"
    "client|bench|version [flags]  (-h on each for flags)\n";
using Check = std::function<bool(const std::string&)>;

// `text` has the shape of `pattern`, where "#" stands for any digit.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); i++) {
    // The conditional picks the test for this position: a digit under "#", otherwise the very same
    // character. The cast is needed because isdigit is undefined for negative char values.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

Check exactly(std::string want) {
  return [want](const std::string& s) { return s == want; };
}
// One process-logger line: "2025/03/07 09:05:03 " and the message.
Check logLine(std::string msg) {
  return [msg](const std::string& s) {
    return s.size() > 20 && shaped(std::string_view(s).substr(0, 20), "####/##/## ##:##:## ") && s.substr(20) == msg + "\n";
  };
}
Check containsAll(std::vector<std::string> parts) {
  return [parts](const std::string& s) {
    for (const auto& p : parts)
      if (s.find(p) == std::string::npos) return false;
    return true;
  };
}
// "kestrun-agent (unknown build)", or the release (or 12 revision
// characters, or "unknown"), optionally "+changes", optionally a blank and
// a UTC time.
bool isVersionLine(std::string s) {
  // The release (tag, commits since it, revision), or without one the
  // revision alone; "+changes"; the commit time.
  static const std::regex line(
      R"(kestrun-agent (\(unknown build\)|([0-9][A-Za-z0-9.~]*\+[0-9]+\.g[0-9a-f]{12}|[0-9a-f]{12}|unknown))"
      R"((\+changes)?( [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)?)\n)");
  return std::regex_match(s, line) && s.find("(unknown build)+") == std::string::npos &&
         s.find("(unknown build) ") == std::string::npos;
}

struct EntryCase {
  std::vector<std::string> args;
  int status;
  Check out;  // over the whole of standard output
  Check err;  // over the whole of standard error
};

TEST(EntryPoint, DispatchAndExitStatus) {
  const EntryCase cases[] = {
      {{}, 2, exactly(""), exactly(usageText)},
      {{"nosuch"}, 2, exactly(""), exactly(usageText)},
      {{"RUN"}, 2, exactly(""), exactly(usageText)},
      {{"version", "extra", "-h"}, 0, isVersionLine, exactly("")},
      {{"install", "-h"}, 1, exactly(""), logLine("turn the agent on from the Kestrun Agent app's menu")},
      {{"uninstall"}, 1, exactly(""), logLine("turn the agent off from the Kestrun Agent app's menu")},
      {{"enable-rdp"}, 1, exactly(""), logLine("this command is available only on Windows")},
      {{"pair", "-config", "/nonexistent-kestrun-config"}, 1, exactly(""), logLine("the Kestrun agent is not running")},
      {{"status", "-config", "/nonexistent-kestrun-config"}, 1, exactly(""), logLine("the Kestrun agent is not running")},
      // Flag errors end the service before it touches a system path.
      {{"service", "-h"}, 0, exactly(""), containsAll({"Usage of service:\n", "-relay", "-target", "-name"})},
      {{"service", "-config", "/tmp"}, 2, exactly(""), containsAll({"config", "Usage of service:\n"})},
      {{"run", "-h"}, 0, exactly(""), containsAll({"Usage of run:\n"})},
      {{"run", "-nosuch"}, 2, exactly(""), containsAll({"nosuch", "Usage of run:\n"})},
      // The client's flag list, then what its listener shares.
      {{"client", "-h"}, 0, exactly(""),
       containsAll({"Usage of client:\n",
                    "  -listen string\n    \tlocal address to accept RDP/VNC clients on (default \"127.0.0.1:13389\")\n",
                    // -pair names what it takes.
                    "  -pair URI\n    \tpairing URI printed by kestrun-agent pair or kestrun-agent run -pair\n",
                    "\nAnyone who can connect to -listen", "the remote desktop's own login is then the only gate",
                    "-listen\nunix:PATH listens on a socket file of mode 0600"})},
      {{"client", "-nosuch"}, 2, exactly(""), containsAll({"nosuch", "Usage of client:\n", "Anyone who can connect"})},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(no arguments)" : c.args[0] + (c.args.size() > 1 ? " ..." : "");
    Process p(KESTRUN_AGENT_BINARY, c.args);
    ASSERT_TRUE(p.started()) << p.startError();
    EXPECT_EQ(p.Wait(30s), c.status) << name << "\n" << p.Err();
    EXPECT_TRUE(c.out(p.Out())) << name << " stdout: " << p.Out();
    EXPECT_TRUE(c.err(p.Err())) << name << " stderr: " << p.Err();
  }
}

// The relay and the app print the agent's version line under their own
// names, with -version or --version.
TEST(EntryPoint, EveryProgramPrintsTheSameVersion) {
  Process agent(KESTRUN_AGENT_BINARY, {"version"});
  ASSERT_EQ(agent.Wait(30s), 0) << agent.Err();
  const std::string line = agent.Out();
  ASSERT_TRUE(isVersionLine(line)) << line;
  const std::string rest = line.substr(std::string("kestrun-agent").size());
  struct Program {
    std::string name, binary;
  };
  std::vector<Program> programs{{"kestrun-relay", integration::RelayBinary()}};
  if (std::string app = KESTRUN_APP_BINARY; !app.empty()) programs.push_back({"kestrun-app", app});
  for (const auto& prog : programs) {
    for (const char* flag : {"-version", "--version"}) {
      // No display is needed for the app's answer.
      Process p(prog.binary, {flag}, {"DISPLAY", "WAYLAND_DISPLAY"});
      EXPECT_EQ(p.Wait(30s), 0) << prog.name << " " << flag << "\n" << p.Err();
      EXPECT_EQ(p.Out(), prog.name + rest) << prog.name << " " << flag;
    }
  }
}

TEST(EntryPoint, RunHelpListsFlagsWithComputedDefaults) {
  // The expected path holds only if no absolute XDG_CONFIG_HOME reaches the child, because that
  // would win over HOME.
  Process p(KESTRUN_AGENT_BINARY, {"run", "-h"}, {"KESTRUN_RELAY=wss://relay.test.invalid", "HOME=/nonexistent-home", "XDG_CONFIG_HOME"});
  ASSERT_EQ(p.Wait(30s), 0);
  const std::string err = p.Err();
  for (const char* want : {"-relay", "wss://relay.test.invalid", "-config", "/nonexistent-home/.config/kestrun-agent",
                           "-target", "-name", "-pair"})
    EXPECT_NE(err.find(want), std::string::npos) << want << " missing in:\n" << err;
}

// A loopback port that nothing listens on.
int closedPort() {
  // The port is left at 0, so bind lets the system choose a free one and getsockname reads it
  // back. The socket never listens and is closed before the number is returned.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(EntryPoint, InterruptEndsRunQuietly) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left.
  auto home = std::filesystem::temp_directory_path() / ("kestrun-agent-run-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  // Pointing the relay at a closed local port keeps the test off the network, and the agent never
  // gets a connection.
  std::string relay = "ws://127.0.0.1:" + std::to_string(closedPort());

  Process p(KESTRUN_AGENT_BINARY, {"run", "-relay", relay, "-target", "127.0.0.1:5901", "-name", "Test Mac"},
            {"HOME=" + home.string(), "XDG_CONFIG_HOME"});
  ASSERT_TRUE(p.started()) << p.startError();
  p.CloseStdin();  // an input that ends at once: the prompt stops reading
  // run logs this line after SIGINT has been blocked for the waiting thread. A signal sent earlier
  // could kill the process by its default action instead of cancelling the context.
  ASSERT_TRUE(p.WaitErr("press Enter to show a QR code for pairing a phone\n", 30s).has_value()) << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30s), 0) << p.Err();
  const std::string err = p.Err();
  // Main returns 0 without logging once its context is cancelled, so the cancellation error must
  // not show up in the output.
  EXPECT_EQ(err.find("context canceled"), std::string::npos) << err;
  // The key went into the per-user directory; -target skipped the probe.
  EXPECT_TRUE(std::filesystem::exists(home / ".config/kestrun-agent/identity.pem"));
  EXPECT_EQ(err.find("Nothing answers"), std::string::npos) << err;
  std::filesystem::remove_all(home);
}

TEST(Config, DefaultConfigDir) {
  struct Case {
    std::string xdg, home, want;
  } cases[] = {
      {"", "/home/ann", "/home/ann/.config/kestrun-agent"},
      {"", "/home/ann/", "/home/ann/.config/kestrun-agent"},
      {"/cfg", "/home/ann", "/cfg/kestrun-agent"},
      {"relative", "/home/ann", "/home/ann/.config/kestrun-agent"},
      {"", "", ".kestrun-agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(configDirFor(c.xdg, c.home), c.want) << c.xdg << " | " << c.home;
}

// Runs `fn` with the variable set (or unset when value is null), then
// restores it.
template <class F>
void withEnv(const char* name, const char* value, F fn) {
  const char* old = std::getenv(name);
  // Copied before the change, because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
  // A failing ASSERT inside fn returns from fn alone, so the variable is still restored below.
  fn();
  if (old)
    setenv(name, saved.c_str(), 1);
  else
    unsetenv(name);
}

TEST(Config, RelayAndConfigFlags) {
  // A variable that is set but empty counts as unset, and a flag on the command line beats the
  // environment.
  struct Case {
    const char* env;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {nullptr, {}, defaultRelayURL},
      {"", {}, defaultRelayURL},
      {"wss://env.invalid", {}, "wss://env.invalid"},
      {"wss://env.invalid", {"-relay", "wss://flag.invalid"}, "wss://flag.invalid"},
  };
  for (const auto& c : cases) {
    withEnv("KESTRUN_RELAY", c.env, [&] {
      base::FlagSet fs("run");
      std::string* relay = relayURL(fs);
      // TryParse returns an error, so false means that the arguments were accepted.
      ASSERT_FALSE(fs.TryParse(c.args));
      EXPECT_EQ(*relay, c.want) << (c.env ? c.env : "(unset)");
    });
  }

  // With both variables unset the directory falls back to the relative ".kestrun-agent", and the
  // sub-directory is joined to that.
  withEnv("XDG_CONFIG_HOME", nullptr, [] {
    withEnv("HOME", nullptr, [] {
      base::FlagSet fs("client");
      std::string* own = configFlag(fs, "client");
      ASSERT_FALSE(fs.TryParse({}));
      EXPECT_EQ(*own, ".kestrun-agent/client");
    });
  });
}

TEST(Version, Line) {
  const std::string rev = "0123456789abcdef0123";
  struct Case {
    BuildInfo info;
    std::string want;
  } cases[] = {
      {{}, "kestrun-agent (unknown build)"},
      {{true, rev, "true", "2025-03-07T09:05:03Z", ""}, "kestrun-agent 0123456789ab+changes 2025-03-07T09:05:03Z"},
      {{true, rev, "false", "2025-03-07T09:05:03Z", ""}, "kestrun-agent 0123456789ab 2025-03-07T09:05:03Z"},
      {{true, "abc", "", "", ""}, "kestrun-agent abc"},
      {{true, "", "true", "", ""}, "kestrun-agent unknown+changes"},
      // The release names the revision itself.
      {{true, rev, "false", "2025-03-07T09:05:03Z", "0.0.0+143.g0123456789ab"},
       "kestrun-agent 0.0.0+143.g0123456789ab 2025-03-07T09:05:03Z"},
      {{true, rev, "true", "", "1.2.0+0.g0123456789ab"}, "kestrun-agent 1.2.0+0.g0123456789ab+changes"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLine(c.info), c.want);
}

}  // namespace
}  // namespace kestrun::agentcmd

namespace kestrun::agentcmd {
namespace {

TEST(Agent, NewAgentKeepsItsKeyInTheDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrun-agent-new-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::vector<std::string> logged;
  // The agents keep this logger, which refers to `logged`; declaring the vector before them makes
  // it outlive them.
  auto logf = [&](std::string_view m) { logged.emplace_back(m); };

  auto a = newAgent("wss://relay.test.invalid", dir.string(), "127.0.0.1:5901", "Ann's Mac", logf);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "identity.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));  // not read or written yet
  EXPECT_TRUE(logged.empty());  // an explicit target needs no probe

  // A second start finds the same key.
  auto again = newAgent("wss://relay.test.invalid", dir.string(), "127.0.0.1:3389", "Ann's Mac", logf);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Identity->ID(), (*a)->Identity->ID());

  // A key that cannot be kept is the start's error, naming the key file.
  std::ofstream(dir / "file") << "x";
  // A regular file given as the directory makes opening a path beneath it fail with ENOTDIR,
  // whatever the user's rights, so the test also holds for root.
  auto bad = newAgent("wss://relay.test.invalid", (dir / "file").string(), "127.0.0.1:3389", "Ann's Mac", logf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(std::errc::not_a_directory)) << bad.error().Message();
  EXPECT_EQ(bad.error().Message(), "open " + (dir / "file" / "identity.pem").string() + ": Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrun::agentcmd
