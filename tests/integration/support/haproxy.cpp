/*
 * Renders the shipped balancer configuration with a run's own addresses, runs it as a child
 * process and asks it for the state of its servers. RenderHAProxyConfig works on text alone; its
 * result goes to HAProxyProcess, which writes the file, spawns the program and waits until the
 * frontend port accepts. Failures come back as values (an empty string, port 0, -1, or ok() being
 * false) that callers have to check. FreePort, HTTPGet and MetricValue are separate helpers for
 * choosing ports and reading pages.
 */
#include "haproxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "net.hpp"

using namespace std::chrono_literals;

namespace kestrun::integration {

std::string ShippedHAProxyConfig() {
  std::ifstream in(KESTRUN_HAPROXY_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that did not open leaves `in` failed, which gives the empty text.
  return in ? ss.str() : std::string();
}

namespace {

// Replaces every `from` in `text`; false when there is none.
bool ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  bool found = false;
  // The search resumes after the inserted text, so a `to` that contains `from` cannot loop
  // forever: "ab ab" with "ab" to "xab" goes on at offset 3 and ends as "xab xab".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

}  // namespace

std::string RenderHAProxyConfig(std::string_view shipped, const BalancerLayout& layout, std::string& error) {
  error.clear();
  // The swaps below index relays 0 to 2, so the count is checked first.
  if (layout.relays.size() != 3) {
    error = "the configuration names three relays";
    return {};
  }
  if (!layout.stats.empty()) {
    // One byte of sun_path is kept for the terminating NUL, hence >= and not >.
    if (layout.stats.size() >= sizeof(sockaddr_un::sun_path)) {
      error = "the stats socket's path is too long: " + layout.stats;
      return {};
    }
    if (layout.stats.find_first_of(" \t\n\"'#\\") != std::string::npos) {
      error = "the stats socket's path has a character the configuration would split on: " + layout.stats;
      return {};
    }
  }
  std::string out;
  // True once nothing is left to insert, so a layout without a stats path passes the check after
  // the loop.
  bool stats = layout.stats.empty();
  for (const auto& line : Lines(shipped)) {
    constexpr std::string_view tag = "# service";
    // Only a tag at the very end of the line counts; trailing blanks would keep the line in.
    if (line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0) continue;
    out += line;
    out += '\n';
    if (!stats && line == "global") {
      out += "    stats socket " + layout.stats + " mode 600 level user\n";
      stats = true;
    }
  }
  if (!stats) {
    error = "the configuration has no global section for the stats socket";
    return {};
  }
  struct Swap {
    std::string from, to;
  };
  const Swap swaps[] = {
      {"/etc/haproxy/kestrun-relay.pem", layout.pem},
      {"bind :443 ", "bind " + layout.frontend + " "},
      {"127.0.0.1:8081", layout.relays[0]},
      {"127.0.0.1:8082", layout.relays[1]},
      {"127.0.0.1:8083", layout.relays[2]},
  };
  for (const auto& s : swaps) {
    // A text that is not found is an error, so a change in the shipped file cannot leave a run on
    // its original port or certificate path unnoticed.
    if (!ReplaceAll(out, s.from, s.to)) {
      error = "the configuration has no \"" + s.from + "\" to replace";
      return {};
    }
  }
  return out;
}

std::string HAProxyBinary() {
  // The sbin directories are often missing from an ordinary user's PATH; they come last, so PATH
  // wins.
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/haproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

HAProxyProcess::HAProxyProcess(const std::string& path, const std::string& config, std::uint16_t frontendPort) {
  {
    // The inner block closes the stream, which flushes the file before HAProxy reads it.
    std::ofstream out(path);
    out << config;
    if (!out) return;
  }
  // -db keeps HAProxy in the foreground, so the child's pid stays HAProxy's own. With no binary
  // found the path is empty and the spawn fails, which failure() reports.
  proc_ = std::make_unique<Process>(HAProxyBinary(), std::vector<std::string>{"-db", "-f", path});
  if (!proc_->started()) return;
  // Up once the frontend accepts; bounded.
  for (int i = 0; i < 200; ++i) {
    if (Dial(frontendPort, 1s)) {
      ok_ = true;
      return;
    }
    // Wait doubles as the pause between attempts: 200 rounds of 50 ms make about ten seconds when
    // refused dials fail at once.
    if (proc_->Wait(50ms)) return;  // it ended: a bad configuration or a taken port
  }
}

std::string HAProxyProcess::failure() const {
  // The order follows the constructor: no Process means the write failed, then comes a failed
  // spawn, then a child that ended or did not accept in time.
  if (!proc_) return "cannot write the configuration";
  if (!proc_->started()) return proc_->startError();
  return "haproxy did not start; it wrote:\n" + proc_->Err();
}

std::string HAProxyServerStatus(const std::string& socket, std::string_view backend, std::string_view server) {
  sockaddr_un a{};
  if (socket.size() >= sizeof a.sun_path) return {};
  a.sun_family = AF_UNIX;
  socket.copy(a.sun_path, socket.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  // One command, then HAProxy answers and closes the connection.
  if (!WriteAll(fd.get(), "show stat\n")) return {};
  std::string page;
  if (!ReadToEnd(fd.get(), page)) return {};
  // CSV with a "# pxname,svname,..." header. The fields up to the status
  // are names (no commas in HAProxy's names) and numbers, so a plain split
  // finds it; later free-text fields may be quoted, and are not read.
  auto split = [](std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      std::size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) return fields;
      at = comma + 1;
    }
  };
  // 0 means no header seen yet; "status" cannot be there, as the first column is pxname. For the
  // header "# pxname,svname,status" the column is 2, and the row "be,r1,UP" gives "UP".
  std::size_t column = 0;
  for (const auto& line : Lines(page)) {
    if (line.rfind("# ", 0) == 0) {
      auto header = split(std::string_view(line).substr(2));
      auto it = std::find(header.begin(), header.end(), "status");
      if (it == header.end()) return {};
      column = static_cast<std::size_t>(it - header.begin());
      continue;
    }
    auto fields = split(line);
    // More than `column` fields, with column at least 1, means at least two, so fields[1] exists.
    if (column > 0 && fields.size() > column && fields[0] == backend && fields[1] == server) {
      return std::string(fields[column]);
    }
  }
  return {};
}

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string HTTPGet(std::uint16_t port, const std::string& path) {
  Fd fd = Dial(port, 5s);
  if (!fd) return {};
  // ReadToEnd needs the server to close the connection, which "Connection: close" asks for.
  if (!WriteAll(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
  std::string out;
  if (!ReadToEnd(fd.get(), out)) return {};
  return out;
}

long long MetricValue(std::string_view page, std::string_view name) {
  for (const auto& line : Lines(page)) {
    // The space after the name keeps "jobs" from matching "jobs_total 7"; a sample with labels
    // needs them in `name`. atoll stops at a decimal point, so "jobs 12.5" gives 12.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace kestrun::integration
