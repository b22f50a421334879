#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "vnc.hpp"

extern char** environ;

namespace kestrun::agentcmd {

namespace {

using Clock = std::chrono::steady_clock;

// The fixed DES key of the VNC password file (the bytes every VNC server
// uses, with each byte's bits in the order standard DES reads them).
constexpr unsigned char vncFileKey[8] = {0xe8, 0x4a, 0xd6, 0x60, 0xc4, 0x72, 0x1a, 0xe0};
// Letters and digits that cannot be taken for one another when read aloud
// or copied by hand (no 0/O, 1/l/I).
constexpr std::string_view passwordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// A tool's output kept for an error message.
constexpr std::size_t toolOutputLimit = 16 * 1024;
// systemctl answers in milliseconds; one that takes this long is stuck.
constexpr std::chrono::seconds toolTimeout{30};

const base::Error errNoX11vnc = base::NewError("x11vnc is not installed: install it with `sudo apt install x11vnc`");

// One DES block through OpenSSL: three-key DES with the same key three
// times is single DES.
std::optional<std::string> desBlock(std::string_view in, bool encrypt) {
  // Three-key DES wants 24 bytes of key, so the 8-byte key is laid down three times: encrypt,
  // decrypt, encrypt with one key leaves a single encryption.
  unsigned char key[24];
  for (int i = 0; i < 3; ++i) std::memcpy(key + 8 * i, vncFileKey, 8);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // With padding on, OpenSSL would add a whole extra block when encrypting 8 bytes and look for
  // padding when decrypting them. Off, 8 bytes in give exactly 8 bytes out, which the length check
  // below relies on.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  unsigned char out[16];
  int n = 0, m = 0;
  // Exactly 8 bytes are read from `in` whatever its length, so callers must pass at least that
  // many; both callers here do.
  if (EVP_CipherUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(in.data()), 8) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &m) != 1 || n + m != 8) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), 8);
}

// The alphabet has 57 characters and 256 % 57 is 28, so bytes from 228 up are dropped. Each
// character then stands for exactly 4 of the 228 byte values kept; byte 60, for instance, gives
// index 3, a 'd'.
base::Result<std::string> randomPassword() {
  // Rejection sampling: only bytes below the largest multiple of the
  // alphabet's size count, so every character is equally likely.
  const unsigned limit = 256 - 256 % passwordAlphabet.size();
  std::string pw;
  // One round of 32 bytes is nearly always enough for 8 characters. The cap of 64 rounds keeps the
  // loop finite should the random source keep giving bytes that are dropped; the size check after
  // it turns that into an error.
  for (int rounds = 0; pw.size() < vncPasswordLength && rounds < 64; ++rounds) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return base::NewError("no random bytes for a VNC password");
    for (unsigned char b : buf)
      if (b < limit && pw.size() < vncPasswordLength) pw.push_back(passwordAlphabet[b % passwordAlphabet.size()]);
  }
  if (pw.size() < vncPasswordLength) return base::NewError("no random bytes for a VNC password");
  return pw;
}

// Searches PATH in order for a regular file this process may execute and returns its full path, or
// an empty string when there is none. An unset or empty PATH falls back to /usr/bin and /bin.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // Empty and relative entries are skipped: a shell would read them against the current
    // directory, and a program found there would depend on where the agent was started.
    if (!dir.empty() && dir.front() == '/') {
      const std::string p = dir + "/" + name;
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

struct ToolResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed
  std::string output;  // standard output and error, cut at toolOutputLimit
};

// Runs `path` with `args`, standard input /dev/null, output collected,
// within `timeout` (then killed).
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = toolTimeout) {
  ToolResult r;
  int fds[2];
  // Both ends close on exec. The copies dup2 makes as descriptors 1 and 2 do not carry that flag,
  // so the tool keeps just those two.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.output = std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The tool starts with no signals blocked, whatever mask the calling thread has, since a spawned
  // process would otherwise inherit it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv points into the strings of `text`, so `text` must be complete before the pointers are
  // taken and must outlive the spawn.
  std::vector<std::string> text{path};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.output = std::strerror(rc);
    return r;
  }
  const auto end = Clock::now() + timeout;
  bool killed = false;
  // Reads until end of file or the deadline. The time left is worked out afresh on every pass, so
  // a tool that keeps printing cannot stretch its timeout.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check does the killing.
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes once no process holds the write end any more, which is why the parent
    // closes its own copy right after the spawn; with it open this would wait for the whole
    // timeout.
    if (got <= 0) break;
    // Output past the limit is still read and thrown away: a tool facing a full pipe would block
    // and then be killed as if it were stuck.
    if (r.output.size() < toolOutputLimit) r.output.append(buf, std::min<std::size_t>(got, toolOutputLimit - r.output.size()));
  }
  ::close(fds[0]);
  // The child is reaped on the timeout path too, so no zombie stays behind. A killed tool keeps
  // status -1 and so cannot pass for one that succeeded.
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// Cuts a tool's output down to one line for an error message; leading newlines and spaces go first
// so that a blank first line does not hide the text.
std::string firstLine(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  return base::WithoutControls(s.substr(0, s.find('\n')));
}

// The display number of a local X display name (":N" or ":N.S").
std::optional<int> displayNumber(std::string_view d) {
  // A display with a host part, such as "localhost:0", is refused because it does not begin with a
  // colon.
  if (d.size() < 2 || d.front() != ':') return std::nullopt;
  d.remove_prefix(1);
  // The screen part is dropped unchecked: ":10.0" gives 10.
  d = d.substr(0, d.find('.'));
  int n = 0;
  // At most 4 digits, so the number stays within 9999 and the sum below cannot overflow.
  if (d.empty() || d.size() > 4) return std::nullopt;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Tries a stream connection to a Unix socket and closes it at once; only whether it was accepted
// matters. An abstract name begins with a zero byte, which the zeroed sun_path already supplies,
// so the name is copied in one byte further on.
bool connects(const std::string& path, bool abstract) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t off = abstract ? 1 : 0;
  // Refuses a path that fills sun_path, which keeps room for the terminating zero a file system
  // path needs.
  if (path.size() + off >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path + off, path.data(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // An abstract name is not zero-terminated: the address length decides where it ends, and
  // trailing zeros would make it another name. For X0 that is 2 bytes of family, 1 zero byte and
  // 17 characters, 20 in all.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size());
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), abstract ? len : sizeof sa) == 0;
  ::close(s);
  return ok;
}

// The X display to share: `flag` (from -display, $DISPLAY by default),
// checked to be a local display whose server answers.
base::Error checkDisplay(const std::string& display) {
  // With no display named, the message depends on the session: under Wayland setting DISPLAY may
  // not be possible, so it points to an X11 login first.
  if (display.empty()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
      return base::NewError(
          "this is a Wayland session without X access (DISPLAY is not set): log in with an X11 session (\"on "
          "Xorg\" at the login screen), or name an X display with -display :N");
    }
    return base::NewError(
        "no X display to share (DISPLAY is not set): run this in the desktop session, or name the display with "
        "-display :N");
  }
  const auto n = displayNumber(display);
  if (!n) return base::NewError("-display " + base::Quote(display) + ": not a local X display (give :N, as in :0)");
  // An X server may listen on the socket file, on the abstract socket of the same name, or on
  // both; one that answers is enough.
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(*n);
  if (!connects(sock, false) && !connects(sock, true)) {
    return base::NewError("X display " + display +
                          " does not answer: run this in the desktop session, or name a running display with "
                          "-display :N");
  }
  return {};
}

struct VNCFlags {
  std::string* config;
  std::string* display;
  std::int64_t* port;
};

// Defines the flags vnc-server and enable-vnc have in common, so that the arguments enable-vnc
// writes into its unit are ones vnc-server understands. The values are read after fs.Parse.
VNCFlags vncFlags(base::FlagSet& fs) {
  VNCFlags f{};
  f.config = configFlag(fs, "");
  const char* d = std::getenv("DISPLAY");
  f.display = fs.String("display", d != nullptr ? d : "", "the X display to share");
  f.port = fs.Int("port", defaultVNCPort, "the port on 127.0.0.1 to listen on");
  return f;
}

// Must pass before the port is used: answersWithin narrows it to 16 bits, where 65536 would turn
// into 0.
base::Error checkPort(std::int64_t port) {
  if (port < 1 || port > 65535) return base::NewError("-port " + std::to_string(port) + ": not a port (1 to 65535)");
  return {};
}

std::string passwordPath(const std::string& dir) { return (std::filesystem::path(dir) / vncPasswordName).string(); }

void printPassword(const std::string& pw) {
  const std::string line = "the VNC password for this computer is: " + pw + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// x11vnc in the foreground until it ends or SIGINT/SIGTERM arrives (then
// stopped, killed after vncStopWait). The signals are taken through a
// signalfd; x11vnc dies with this process (PR_SET_PDEATHSIG) if it is
// killed.
base::Error runX11vnc(const std::string& x11vnc, const std::vector<std::string>& args) {
  // The signals are blocked before the signalfd exists and before the fork, so one that arrives in
  // between stays pending and is read later instead of ending this process with x11vnc left
  // running.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stops, &old) != 0) return base::NewError("cannot block SIGINT and SIGTERM");
  // Puts the caller's signal mask back on every return from here on. The child leaves by exec or
  // _exit and so does not run this.
  struct Restore {
    sigset_t old;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  const int sfd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return base::PathError("signalfd", "SIGINT/SIGTERM", errno);

  // The argument array is built before the fork because allocating memory in the child is not
  // async-signal-safe.
  std::vector<std::string> text{x11vnc};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sfd);
    return base::PathError("fork", x11vnc, errno);
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent
    // process shows that, and the child gives up.
    if (::getppid() != parent) ::_exit(127);
    // Blocked signals stay blocked across exec. Without clearing the mask x11vnc would start with
    // SIGTERM blocked, and both the stop below and the parent-death signal would have no effect
    // until it unblocked them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(x11vnc.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // A pidfd becomes readable when the process ends, so one poll can wait for x11vnc and for the
  // signals, with no SIGCHLD handler.
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // `stopping` is true between the SIGTERM and either the end of x11vnc or the SIGKILL. killAt
  // keeps its zero value until a stop is asked for, and the result at the end is chosen by that.
  bool stopping = false;
  Clock::time_point killAt{};
  int status = 0;
  for (;;) {
    if (pfd < 0) {
      // Without pidfds (an old kernel): wait for it to end by itself.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd p[2] = {{pfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // Without a stop under way poll waits for as long as it takes; during one it wakes at killAt
    // at the latest.
    int timeout = -1;
    if (stopping) {
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count()));
    }
    const int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && stopping) {
      ::kill(pid, SIGKILL);
      // Clearing this makes the next poll wait without a deadline for the killed process to end;
      // left set, the expired deadline would have the loop send SIGKILL over and over.
      stopping = false;
      continue;
    }
    if (p[1].revents & POLLIN) {
      // Empties the signalfd, which is non-blocking so that the last read fails instead of
      // hanging. What is read here is no longer pending when the old mask comes back.
      signalfd_siginfo si{};
      while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      // A second signal during the wait does not move the deadline: the 5 seconds run from the
      // first one.
      if (!stopping) {
        ::kill(pid, SIGTERM);
        stopping = true;
        killAt = Clock::now() + vncStopWait;
      }
    }
    if (p[0].revents & POLLIN) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  if (pfd >= 0) ::close(pfd);
  ::close(sfd);
  // A requested stop counts as success whatever x11vnc's status was, even if it took SIGKILL.
  if (killAt != Clock::time_point{}) return {};  // stopped by a signal
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::NewError("x11vnc exited with status " + std::to_string(WEXITSTATUS(status)));
  return base::NewError("x11vnc ended by signal " + std::to_string(WTERMSIG(status)));
}

// systemctl --user, when this user has a systemd manager that answers.
struct UserSystemd {
  std::string systemctl;
  std::string why;  // why not, when systemctl is empty
};

// Asks the manager for its environment merely to see whether it answers: systemctl can be
// installed where no user manager runs. On failure `why` holds text the callers put in parentheses
// in their messages.
UserSystemd userSystemd() {
  UserSystemd u;
  const std::string tool = findProgram("systemctl");
  if (tool.empty()) {
    u.why = "systemctl is not installed";
    return u;
  }
  ToolResult r = runTool(tool, {"--user", "show-environment"});
  if (r.status != 0) {
    u.why = "systemctl --user: " + (r.output.empty() ? std::string("no answer") : firstLine(r.output));
    return u;
  }
  u.systemctl = tool;
  return u;
}

// `s` as one word of a systemd unit's command line.
std::optional<std::string> unitWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out + "\"";
}

// `s` as a word a POSIX shell reads back as it is: quoted only when it
// holds something beyond letters, digits and /._:=@,+-.
std::string shellWord(const std::string& s) {
  // An empty string counts as not plain and comes back as '', since it would otherwise vanish from
  // the command line.
  bool plain = !s.empty();
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._:=@,+-").find(c) == std::string_view::npos)
      plain = false;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// A relative XDG_CONFIG_HOME is ignored and HOME/.config used instead. With neither variable
// usable the result is empty, which callers must check before adding a file name.
std::string userUnitDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path dir;
  if (xdg != nullptr && *xdg == '/') dir = xdg;
  else if (home != nullptr && *home != '\0') dir = std::filesystem::path(home) / ".config";
  else return "";
  return (dir / "systemd" / "user").lexically_normal().string();
}

// The link gives the full path of the running executable, which the unit needs because it does not
// start from this directory; the bare name is the fallback when the link cannot be read.
std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("kestrun-agent") : p.string();
}

// Whether something accepts on 127.0.0.1:port, waiting at most `wait`.
bool answersWithin(std::int64_t port, Clock::duration wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
      ::close(s);
      if (ok) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Returns an empty error so that a command can end with its last message in one return statement.
base::Error writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

std::string vncPasswordFile(std::string_view password) {
  // Shorter passwords are filled up with zero bytes: "abc" becomes 3 characters and 5 zeros before
  // it is encrypted.
  char block[8] = {};
  std::memcpy(block, password.data(), std::min<std::size_t>(password.size(), 8));
  return desBlock(std::string_view(block, 8), true).value_or("");
}

// Decrypts the first 8 bytes and cuts at the first zero byte, which undoes the filling in
// vncPasswordFile; a password of the full 8 characters has no zero and is returned whole. Anything
// after those 8 bytes is ignored.
base::Result<std::string> vncPasswordOf(std::string_view file) {
  if (file.size() < 8) return base::NewError("not a VNC password file (" + std::to_string(file.size()) + " bytes)");
  auto plain = desBlock(file.substr(0, 8), false);
  if (!plain) return base::NewError("cannot read the VNC password file");
  return plain->substr(0, plain->find('\0'));
}

base::Result<std::string> loadOrMakeVNCPassword(const std::string& dir, bool& made) {
  made = false;
  const std::string path = passwordPath(dir);
  // Two rounds, because another process may create the file between the failed read and the open;
  // the second round then reads the password that process wrote.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = base::ReadFile(path, 64);
    if (existing) {
      auto pw = vncPasswordOf(*existing);
      if (!pw) return base::Wrap(pw.error(), path);
      return pw;
    }
    // Only a missing file leads to a new password. Any other read error is returned, so a file
    // that exists but cannot be read is not replaced.
    if (!existing.error().Is(std::errc::no_such_file_or_directory)) return existing.error();
    if (base::Error e = base::MkdirAll(dir, 0700)) return e;
    auto pw = randomPassword();
    if (!pw) return pw.error();
    // O_EXCL makes creation the deciding step: of two processes here at once just one gets the
    // file, and neither overwrites the other's password.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: use that one
    if (fd < 0) return base::PathError("open", path, errno);
    base::Error e = base::WriteAll(fd, vncPasswordFile(*pw), path);
    if (!e && ::fsync(fd) != 0) e = base::PathError("fsync", path, errno);
    ::close(fd);
    // After a failed write or fsync the file is removed, or the next run would find a partial one
    // and fail on it instead of making a new password.
    if (e) {
      ::unlink(path.c_str());
      return e;
    }
    made = true;
    return pw;
  }
  return base::NewError(path + ": appeared and went while it was made");
}

// Runs until x11vnc ends or a stop signal arrives. The unit made by enable-vnc calls this too, so
// the checks are repeated at every start of the service.
base::Error vncServerCommand(const Args& args) {
  base::FlagSet fs("vnc-server");
  const VNCFlags flags = vncFlags(fs);
  fs.Parse(args);
  if (base::Error e = checkPort(*flags.port)) return e;
  const std::string x11vnc = findProgram("x11vnc");
  if (x11vnc.empty()) return errNoX11vnc;
  if (base::Error e = checkDisplay(*flags.display)) return e;
  bool made = false;
  auto pw = loadOrMakeVNCPassword(*flags.config, made);
  if (!pw) return pw.error();
  if (made) base::Log("the VNC password for this computer is: " + *pw + " (kept in " + passwordPath(*flags.config) + ")");
  base::Log("VNC server for display " + *flags.display + " on 127.0.0.1:" + std::to_string(*flags.port));
  // 127.0.0.1 alone: -listen with -noipv6 (x11vnc's -localhost also
  // listens on ::1), and -rfbportv6 -1, without which the VNC library
  // beneath still listens on [::]:5900.
  return runX11vnc(x11vnc, {"-display", *flags.display, "-rfbport", std::to_string(*flags.port), "-listen",
                            "127.0.0.1", "-noipv6", "-rfbportv6", "-1", "-shared", "-forever", "-rfbauth",
                            passwordPath(*flags.config), "-nopw", "-quiet"});
}

base::Error enableVNCCommand(const Args& args) {
  base::FlagSet fs("enable-vnc");
  const VNCFlags flags = vncFlags(fs);
  fs.Parse(args);
  if (base::Error e = checkPort(*flags.port)) return e;
  if (findProgram("x11vnc").empty()) return errNoX11vnc;
  if (base::Error e = checkDisplay(*flags.display)) return e;
  bool made = false;
  auto pw = loadOrMakeVNCPassword(*flags.config, made);
  if (!pw) return pw.error();

  const std::string self = selfPath();
  // The unit runs elsewhere: the directory as an absolute path.
  std::error_code ec;
  const std::string config = std::filesystem::absolute(*flags.config, ec).lexically_normal().string();
  // The display and port are written out even when they are defaults: the user manager's
  // environment may have no DISPLAY, or a different one.
  const std::vector<std::string> serverArgs{self, "vnc-server", "-config", ec ? *flags.config : config, "-display", *flags.display,
                                            "-port", std::to_string(*flags.port)};
  const UserSystemd sd = userSystemd();
  // Without a user manager nothing is installed, but the password file exists by now, so the
  // password is printed along with a command to run by hand. The result is still an error because
  // no server was started.
  if (sd.systemctl.empty()) {
    std::string cmd;
    for (const auto& a : serverArgs) cmd += (cmd.empty() ? "" : " ") + shellWord(base::WithoutControls(a));
    printPassword(*pw);
    return base::NewError("no systemd user manager here (" + sd.why +
                          "): run the VNC server in the desktop session yourself with: " + cmd);
  }

  std::string exec;
  for (const auto& a : serverArgs) {
    auto w = unitWord(a);
    if (!w) return base::NewError(base::Quote(a) + ": a control character cannot go into a unit file");
    exec += (exec.empty() ? "" : " ") + *w;
  }
  std::string unit =
      "# Made by `kestrun-agent enable-vnc`; `kestrun-agent disable-vnc` removes it.\n"
      "[Unit]\n"
      "Description=Kestrun VNC server for the desktop (x11vnc on 127.0.0.1)\n\n"
      "[Service]\n"
      "ExecStart=" + exec + "\n";
  // The X server may demand the session's authority file, and a service does not inherit this
  // shell's environment, so its path goes into the unit.
  if (const char* xa = std::getenv("XAUTHORITY"); xa != nullptr && *xa == '/') {
    auto w = unitWord(std::string("XAUTHORITY=") + xa);
    if (w) unit += "Environment=" + *w + "\n";
  }
  unit += "Restart=on-failure\nRestartSec=5s\n\n[Install]\nWantedBy=default.target\n";

  const std::string dir = userUnitDir();
  if (dir.empty()) return base::NewError("no home directory for the user unit (HOME is not set)");
  if (base::Error e = base::MkdirAll(dir, 0755)) return e;
  const std::string unitPath = dir + "/" + vncUnitName;
  // A missing or unreadable unit counts as changed. Comparing the whole text catches any new
  // setting: another -port alters ExecStart, for example.
  auto old = base::ReadFile(unitPath, 64 * 1024);
  const bool changed = !old || *old != unit;
  if (changed) {
    if (base::Error e = base::WriteFileAtomic(unitPath, unit, 0644)) return e;
  }
  auto sc = [&](std::vector<std::string> a) {
    a.insert(a.begin(), "--user");
    return runTool(sd.systemctl, a);
  };
  // systemd keeps units in memory, so it must reload before the commands below can act on the file
  // just written.
  ToolResult r = sc({"daemon-reload"});
  if (r.status != 0) return base::NewError("systemctl --user daemon-reload: " + firstLine(r.output));
  const bool active = sc({"is-active", "--quiet", vncUnitName}).status == 0;
  // A server already running with this very unit is left alone, so that repeating the command does
  // not cut off connected viewers.
  if (active && !changed) {
    printPassword(*pw);
    return writeOut("the VNC server is already running on 127.0.0.1:" + std::to_string(*flags.port) + " (" +
                    vncUnitName + ")\n");
  }
  r = sc({"enable", vncUnitName});
  if (r.status != 0) return base::NewError("systemctl --user enable " + std::string(vncUnitName) + ": " + firstLine(r.output));
  // restart rather than start: it also starts a stopped unit, while start would leave one running
  // with its old settings.
  r = sc({"restart", vncUnitName});
  if (r.status != 0) return base::NewError("systemctl --user restart " + std::string(vncUnitName) + ": " + firstLine(r.output));
  // For a unit of this kind systemctl returns once the process is launched, before x11vnc listens,
  // so only a connection shows that the server came up.
  if (!answersWithin(*flags.port, vncStartWait)) {
    return base::NewError("the VNC server did not answer on 127.0.0.1:" + std::to_string(*flags.port) +
                          "; see journalctl --user -u kestrun-vnc");
  }
  printPassword(*pw);
  return writeOut("the VNC server is running on 127.0.0.1:" + std::to_string(*flags.port) + " (" + vncUnitName +
                  ")\n");
}

base::Error disableVNCCommand(const Args& args) {
  base::FlagSet fs("disable-vnc");
  // The directory is used just to name the password file in the closing message; that file is not
  // touched.
  std::string* config = configFlag(fs, "");
  fs.Parse(args);
  const UserSystemd sd = userSystemd();
  if (sd.systemctl.empty()) {
    return base::NewError("no systemd user manager here (" + sd.why + "): stop the vnc-server you started instead");
  }
  const std::string dir = userUnitDir();
  const std::string unitPath = dir.empty() ? "" : dir + "/" + vncUnitName;
  // Runs while the unit file is still there, since systemctl needs it to find the unit it must
  // stop and the links it must remove.
  ToolResult r = runTool(sd.systemctl, {"--user", "disable", "--now", vncUnitName});
  const bool hadUnit = !unitPath.empty() && ::access(unitPath.c_str(), F_OK) == 0;
  // With no unit file a failure here merely means there was nothing to disable, and the command
  // still succeeds. With one it is an error, and the file stays so that the command can be
  // repeated.
  if (r.status != 0 && hadUnit) {
    return base::NewError("systemctl --user disable --now " + std::string(vncUnitName) + ": " + firstLine(r.output));
  }
  if (hadUnit && ::unlink(unitPath.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", unitPath, errno);
  // Makes the manager forget the removed unit. Its result is not looked at, as the server is
  // already stopped and the file gone.
  runTool(sd.systemctl, {"--user", "daemon-reload"});
  return writeOut(std::string(hadUnit ? "the VNC server is stopped and " + std::string(vncUnitName) + " removed"
                                      : "the VNC server was not set up") +
                  "; the password stays in " + passwordPath(*config) + "\n");
}

}  // namespace kestrun::agentcmd
