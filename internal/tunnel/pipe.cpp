#include "tunnel/pipe.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.hpp"
#include "tunnel/relay_dial.hpp"

namespace kestrun::tunnel {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Remote-desktop servers answer a viewer's end promptly; ten seconds covers
// a slow one without keeping a dead session around.
std::chrono::nanoseconds halfCloseGrace = 10s;

asio::awaitable<void> tlsRemote::Abort() {
  s.Abort();
  co_return;
}

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A local socket failure as an error. A socket closed under a pending
// operation is the ordinary "closed connection".
base::Error localError(const error_code& ec, const char* op) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::Wrap(base::ErrClosedConn, op);
  }
  return base::Wrap(base::FromCode(ec), op);
}

// What one pipe shares among its tasks; all of them run on the remote's
// strand, so nothing here needs a lock.
struct PipeState {
  PipeState(const Strand& ex, tcp::socket l) : local(std::move(l)), wake(ex) {}

  // Each direction posts its result once; the waiting loop sleeps on
  // `wake`, which a post cancels.
  void post(std::optional<base::Error>& slot, base::Error e) {
    slot = std::move(e);
    wake.cancel();
  }
  asio::awaitable<void> sleep(std::chrono::steady_clock::time_point until) {
    wake.expires_at(until);
    (void)co_await wake.async_wait(as_tuple_awaitable);
  }

  tcp::socket local;
  asio::steady_timer wake;
  std::optional<base::Error> up, down;
  std::int64_t upBytes = 0;
  std::int64_t downBytes = 0;
};

// local → remote. The local end's EOF half-closes the remote.
asio::awaitable<void> copyUp(std::shared_ptr<PipeState> st, RemotePtr remote) {
  base::Error result;
  try {
    auto buf = std::make_unique<char[]>(chunkSize);
    for (;;) {
      auto [ec, n] = co_await st->local.async_read_some(asio::buffer(buf.get(), chunkSize), as_tuple_awaitable);
      if (n > 0) {
        IoResult w = co_await remote->Write(asio::const_buffer(buf.get(), n));
        st->upBytes += static_cast<std::int64_t>(w.n);
        if (w.err) {
          result = w.err;
          break;
        }
      }
      if (ec == asio::error::eof) {
        result = co_await remote->CloseWrite();
        break;
      }
      if (ec) {
        result = localError(ec, "local read");
        break;
      }
    }
  } catch (const std::exception& e) {
    result = base::NewError(std::string("pipe: ") + e.what());
  }
  st->post(st->up, std::move(result));
}

// remote → local. The far end's EOF half-closes the local connection.
asio::awaitable<void> copyDown(std::shared_ptr<PipeState> st, RemotePtr remote) {
  base::Error result;
  try {
    auto buf = std::make_unique<char[]>(chunkSize);
    for (;;) {
      IoResult r = co_await remote->Read(asio::mutable_buffer(buf.get(), chunkSize));
      if (r.n > 0) {
        auto [ec, n] = co_await asio::async_write(st->local, asio::buffer(buf.get(), r.n), as_tuple_awaitable);
        st->downBytes += static_cast<std::int64_t>(n);
        if (ec) {
          result = localError(ec, "local write");
          break;
        }
      }
      if (r.err) {
        if (r.err.Is(base::ErrEOF)) {
          closeWrite(st->local);
        } else {
          result = r.err;
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    result = base::NewError(std::string("pipe: ") + e.what());
  }
  st->post(st->down, std::move(result));
}

// Aborts `r`, keeping it alive until the abort has run.
asio::awaitable<void> abortHolding(RemotePtr r) { co_await r->Abort(); }

void closeLocal(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

asio::awaitable<PipeResult> pipeOnStrand(base::Context ctx, tcp::socket local, RemotePtr remote) {
  using clock = std::chrono::steady_clock;
  const Strand ex = remote->executor();

  // Every pipe ends with an abort of the remote: cancelling the child, from
  // outside or on the way out below, fires the watcher.
  base::Context child = ctx.child();
  auto watcher = child.on_cancel([remote] { asio::co_spawn(remote->executor(), abortHolding(remote), asio::detached); });

  const auto start = clock::now();
  // Remote-desktop traffic is interactive: small writes go out at once.
  error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  auto st = std::make_shared<PipeState>(ex, std::move(local));
  asio::co_spawn(ex, copyUp(st, remote), asio::detached);
  asio::co_spawn(ex, copyDown(st, remote), asio::detached);

  bool upDone = false;
  bool downDone = false;
  std::optional<clock::time_point> graceAt;  // armed once down finished
  base::Error err;
  // Each turn takes a posted result or the grace expiry; both tasks post
  // exactly once and the grace fires once, so the loop ends.
  while (!(upDone && downDone) && !err) {
    if (!downDone && st->down) {
      downDone = true;
      err = *st->down;
      graceAt = clock::now() + halfCloseGrace;
      continue;
    }
    if (!upDone && st->up) {
      upDone = true;
      err = *st->up;
      continue;
    }
    co_await st->sleep(graceAt ? *graceAt : clock::time_point::max());
    if (graceAt && clock::now() >= *graceAt && !st->up) {
      // The local server had its time: closing it ends the up direction.
      closeLocal(st->local);
      graceAt.reset();
    }
  }

  closeLocal(st->local);
  if (!err) {
    (void)co_await remote->Close();
  } else {
    co_await remote->Abort();
  }
  // The local socket is closed and the remote closed or aborted, so both
  // tasks are about to post.
  while (!st->up || !st->down) co_await st->sleep(clock::time_point::max());

  PipeResult out;
  out.stats.Up = st->upBytes;
  out.stats.Down = st->downBytes;
  out.stats.Duration = clock::now() - start;
  out.err = quiet(err);
  child.cancel();
  co_return out;
}

}  // namespace

asio::awaitable<PipeResult> Pipe(base::Context ctx, tcp::socket local, RemotePtr remote) {
  try {
    co_return co_await asio::co_spawn(remote->executor(), pipeOnStrand(std::move(ctx), std::move(local), remote),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return PipeResult{{}, base::NewError(std::string("pipe: ") + e.what())};
  }
}

void closeWrite(tcp::socket& local) {
  error_code ignored;
  local.shutdown(tcp::socket::shutdown_send, ignored);
}

base::Error quiet(const base::Error& err) {
  if (!err) return {};
  if (err.Is(base::ErrEOF) || err.Is(base::ErrClosedConn) || err.Is(base::ErrCanceled)) return {};
  if (const auto* c = err.As<CloseError>(); c != nullptr && c->code == 1000) return {};
  return describe(err);
}

std::string byteCount(std::int64_t n) {
  constexpr std::int64_t KiB = 1024;
  constexpr std::int64_t MiB = 1024 * 1024;
  if (n >= MiB) return base::Fixed1(static_cast<double>(n) / static_cast<double>(MiB)) + " MiB";
  if (n < KiB) return std::to_string(n) + " B";
  return base::Fixed1(static_cast<double>(n) / static_cast<double>(KiB)) + " KiB";
}

std::string Stats::String() const { return "up " + byteCount(Up) + ", down " + byteCount(Down); }

}  // namespace kestrun::tunnel
