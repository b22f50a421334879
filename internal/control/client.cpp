#include "control/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/json/stream_parser.hpp>

#include "base/files.hpp"
#include "control/address.hpp"
#include "control/listen.hpp"
#include "control/socket_owner.hpp"

namespace kestrun::control {

const base::Error ErrNotRunning = base::NewError("the Kestrun agent is not running");

namespace {

using Clock = std::chrono::steady_clock;

const base::Error errUnexpectedEOF = base::NewError("unexpected EOF");

// The system code stays inside the error, so callers can still test for it with Is, while the text
// names the operation and the path.
base::Error sysError(std::string_view op, const std::string& path, int err) {
  std::error_code ec(err, std::system_category());
  return base::FromCode(ec, std::string(op) + " unix " + path + ": " + ec.message());
}

base::Error unreachable(base::Error cause) { return base::Wrap(std::move(cause), "cannot reach the Kestrun agent"); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The size of one read.
std::size_t readSize(const CallOptions& opts) { return std::clamp<std::size_t>(opts.readSize, 1, 64 * 1024); }

// The exchange's limits: ctx (through a pipe its cancellation writes to),
// a deadline of its own for the whole exchange, and one for each wait.
class Bounds {
 public:
  Bounds(const base::Context& ctx, const CallOptions& opts)
      : ctx_(ctx),
        io_(std::chrono::duration_cast<Clock::duration>(opts.ioTimeout)),
        deadline_(opts.timeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.timeout)
                                           : Clock::time_point::max()) {}
  ~Bounds() { reg_.reset(); }

  base::Error Start() {
    auto wake = std::make_shared<WakePipe>();
    if (::pipe2(wake->fd, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::error_code ec(errno, std::system_category());
      return base::FromCode(ec, "pipe: " + ec.message());
    }
    wakeRead_ = wake->fd[0];
    wake_ = wake;
    // The callback holds the pipe: one that runs while this exchange ends
    // still writes to it, never to a descriptor closed and reused.
    reg_ = ctx_.on_cancel([wake] {
      char c = 1;
      (void)!::write(wake->fd[1], &c, 1);
    });
    return {};
  }

  // True once the exchange as a whole may go on no longer.
  bool Over() const { return ctx_.cancelled() || Clock::now() >= deadline_; }

  // The end of one wait that starts now.
  Clock::time_point WaitLimit() const {
    if (io_.count() <= 0) return deadline_;
    return std::min(deadline_, Clock::now() + io_);
  }

  // Waits until `fd` is ready for `events`. An error when ctx ends (its
  // error) or the deadline or one wait's limit passes first ("OP unix
  // PATH: i/o timeout").
  base::Error Wait(int fd, short events, std::string_view op, const std::string& path) {
    const Clock::time_point until = WaitLimit();
    for (;;) {
      if (ctx_.cancelled()) return ctx_.err();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return base::WrapWithText(base::ErrDeadlineExceeded, std::string(op) + " unix " + path + ": i/o timeout");
      }
      pollfd fds[2] = {{fd, events, 0}, {wakeRead_, POLLIN, 0}};
      int timeoutMs = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno != EINTR) return sysError(op, path, errno);
      if (n > 0 && fds[0].revents != 0) return {};
    }
  }

  // Sleeps up to `d`, for retrying a connect while the backlog is full; an
  // error once `until` has passed.
  base::Error Pause(std::chrono::milliseconds d, Clock::time_point until, const std::string& path) {
    if (ctx_.cancelled()) return ctx_.err();
    if (Clock::now() >= until) return base::WrapWithText(base::ErrDeadlineExceeded, "dial unix " + path + ": i/o timeout");
    pollfd p{wakeRead_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
    return {};
  }

 private:
  base::Context ctx_;
  Clock::duration io_;
  Clock::time_point deadline_;
  // The wake-up pipe, closed once both this and the context's callback
  // let go of it.
  struct WakePipe {
    int fd[2] = {-1, -1};
    ~WakePipe() {
      if (fd[0] >= 0) ::close(fd[0]);
      if (fd[1] >= 0) ::close(fd[1]);
    }
  };
  std::shared_ptr<WakePipe> wake_;
  int wakeRead_ = -1;
  base::Context::Registration reg_;
};

// dial: connects, retrying while the listen backlog is full, for at most
// one wait's limit.
base::Error dial(Bounds& b, const std::string& addr, Fd& out) {
  const Clock::time_point until = b.WaitLimit();
  for (;;) {
    std::error_code ec = connectUnix(addr, out.fd);
    if (!ec) return {};
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused) return ErrNotRunning;
    if (ec != std::errc::resource_unavailable_try_again) {
      return unreachable(base::FromCode(ec, "dial unix " + addr + ": connect: " + ec.message()));
    }
    if (base::Error e = b.Pause(std::chrono::milliseconds(5), until, addr)) return e;
  }
}

// Sends what the socket takes and waits only when it is full, so a short request needs no poll.
// The descriptor must be non-blocking, or send could block beyond the reach of Bounds.
base::Error writeAll(Bounds& b, int fd, std::string_view data, const std::string& addr) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", addr, errno);
    if (base::Error e = b.Wait(fd, POLLOUT, "write", addr)) return e;
  }
  return {};
}

// The caller's word for a failure to connect or to write, when it gave one.
base::Error worded(const base::Context& ctx, base::Error e, const CallOptions& opts) {
  if (ctx.cancelled()) return e;
  if (e.Is(ErrNotRunning)) return opts.notRunning ? opts.notRunning : e;
  if (e.Is(std::errc::permission_denied) || e.Is(std::errc::operation_not_permitted)) {
    return opts.noAccess ? opts.noAccess : e;
  }
  return opts.notSent ? opts.notSent : e;
}

// Connects to the agent at addr, after the checks of the directory it is
// in, and sends the request line.
base::Error sendRequest(const base::Context& ctx, Bounds& b, const std::string& addr, const Request& req,
                        const CallOptions& opts, Fd& conn) {
  // The per-user directory of long paths counts only when it is private,
  // as for the agent (Listen); a missing one means no agent.
  const std::string dir = base::DirOf(addr);
  struct stat dst {};
  if (dir == tempSocketDir() && ::lstat(dir.c_str(), &dst) == 0) {
    if (base::Error e = checkPrivateDir(dir, dst)) return unreachable(e);
  }
  const bool shared = inSharedDirectory(addr);
  if (shared) {
    if (base::Error e = checkSocketOwner(addr)) return unreachable(e);
  }
  if (base::Error e = dial(b, addr, conn)) return worded(ctx, e, opts);
  if (shared) {
    if (base::Error e = checkPeer(conn.fd, addr)) return unreachable(e);
  }

  std::string out = Encode(req);
  out += '\n';
  if (base::Error e = writeAll(b, conn.fd, out, addr)) return worded(ctx, e, opts);
  return {};
}

// One JSON value, however it is split into lines.
base::Result<Response> readResponse(Bounds& b, int fd, const CallOptions& opts, const std::string& addr) {
  const std::size_t limit = opts.responseLimit;
  boost::json::stream_parser p;
  boost::json::error_code jec;
  std::vector<char> buf(readSize(opts));
  std::size_t total = 0;
  for (;;) {
    if (total >= limit) return base::NewError("answer of " + addr + " is longer than " + std::to_string(limit) + " bytes");
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), limit - total), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", addr, errno);
      if (base::Error e = b.Wait(fd, POLLIN, "read", addr)) return e;
      continue;
    }
    if (n == 0) {
      if (total == 0) return base::ErrEOF;
      p.finish(jec);
      if (jec || !p.done()) return errUnexpectedEOF;
    } else {
      total += static_cast<std::size_t>(n);
      p.write_some(buf.data(), static_cast<std::size_t>(n), jec);
      if (jec) return base::NewError(jec.message());
    }
    if (p.done()) return DecodeResponse(p.release());
  }
}

// The bytes up to the first line feed (and whatever came with it), the end
// of the stream, a read error or one wait's time-out, or past the limit.
// An error only when the exchange as a whole is over.
base::Result<std::string> readLine(Bounds& b, int fd, const CallOptions& opts, const std::string& addr) {
  std::string reply;
  std::vector<char> buf(readSize(opts));
  while (reply.size() <= opts.responseLimit) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      const std::size_t from = reply.size();
      reply.append(buf.data(), static_cast<std::size_t>(n));
      if (reply.find('\n', from) != std::string::npos) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error e = b.Wait(fd, POLLIN, "read", addr)) {
        if (b.Over()) return e;
        break;
      }
      continue;
    }
    break;  // the end of the stream, or a read error
  }
  return reply;
}

base::Error answerError(const std::string& text, const CallOptions& opts) {
  return opts.serverError ? opts.serverError(text) : base::NewError(text);
}

}  // namespace

CallResult Call(const base::Context& ctx, const std::string& addr, const Request& req, const CallOptions& opts) {
  try {
    Bounds b(ctx, opts);
    if (base::Error e = b.Start()) return {{}, e};
    if (ctx.cancelled()) return {{}, ctx.err()};
    Fd conn;
    if (base::Error e = sendRequest(ctx, b, addr, req, opts, conn)) return {{}, e};
    auto resp = readResponse(b, conn.fd, opts, addr);
    if (!resp) return {{}, resp.error()};
    if (!resp->Error.empty()) {
      base::Error e = answerError(resp->Error, opts);
      return {std::move(*resp), std::move(e)};
    }
    return {std::move(*resp), {}};
  } catch (const std::exception& e) {
    return {{}, base::NewError(std::string("control call: ") + e.what())};
  }
}

base::Result<Reply> CallReply(const base::Context& ctx, const std::string& addr, const Request& req,
                              const CallOptions& opts) {
  try {
    Bounds b(ctx, opts);
    if (base::Error e = b.Start()) return e;
    if (ctx.cancelled()) return ctx.err();
    Fd conn;
    if (base::Error e = sendRequest(ctx, b, addr, req, opts, conn)) return e;
    auto text = readLine(b, conn.fd, opts, addr);
    if (!text) return text.error();
    auto reply = DecodeReply(*text);
    if (!reply) return reply.error();
    if (reply->Error) return answerError(*reply->Error, opts);
    return reply;
  } catch (const std::exception& e) {
    return base::NewError(std::string("control call: ") + e.what());
  }
}

}  // namespace kestrun::control
