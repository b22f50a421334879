#include "transport/pipe.hpp"

#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.hpp"
#include "transport/bounded.hpp"
#include "transport/spawn.hpp"

namespace kestrun::transport {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

template <class Socket>
void closeLocal(Socket& s) {
  error_code ignored;
  s.close(ignored);
}

template <class Socket>
void shutSend(Socket& s) {
  error_code ignored;
  s.shutdown(Socket::shutdown_send, ignored);
}

// What the two copies of one pipe share; both run on the remote's strand,
// so nothing here needs a lock. Socket is a TCP or a Unix stream socket.
template <class Socket>
struct PipeState {
  PipeState(const Strand& ex, Socket l, RemotePtr r) : local(std::move(l)), remote(std::move(r)), grace(ex) {}

  // The first failure of either direction ends both: the local connection
  // is closed and the remote aborted, so the other copy's next operation
  // fails and it returns.
  void fail(base::Error e) {
    if (!err) err = std::move(e);
    closeLocal(local);
    remote->Abort();
  }

  Socket local;
  RemotePtr remote;
  asio::steady_timer grace;  // cancelled when the up direction ends
  base::Error err;
  bool upDone = false;
  std::int64_t upBytes = 0;
  std::int64_t downBytes = 0;
  std::shared_ptr<PipeCounters> counters;  // may be null
};

// local → remote. The local end's EOF half-closes the remote.
template <class Socket>
asio::awaitable<void> copyUp(std::shared_ptr<PipeState<Socket>> st) {
  base::Error result;
  try {
    auto buf = std::make_unique<char[]>(chunkSize);
    for (;;) {
      auto [ec, n] = co_await st->local.async_read_some(asio::buffer(buf.get(), chunkSize), as_tuple_awaitable);
      if (n > 0) {
        IoResult w = co_await st->remote->Write(asio::const_buffer(buf.get(), n));
        st->upBytes += static_cast<std::int64_t>(w.n);
        if (st->counters) st->counters->up.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
        if (w.err) {
          result = w.err;
          break;
        }
      }
      if (ec == asio::error::eof) {
        result = co_await st->remote->CloseWrite();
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
  st->upDone = true;
  st->grace.cancel();
  if (result) st->fail(std::move(result));
}

// remote → local. The far end's EOF half-closes the local connection, which
// then has `grace` to finish its side before it is closed.
template <class Socket>
asio::awaitable<void> copyDown(std::shared_ptr<PipeState<Socket>> st, std::chrono::nanoseconds grace) {
  base::Error result;
  bool ended = false;
  try {
    auto buf = std::make_unique<char[]>(chunkSize);
    for (;;) {
      IoResult r = co_await st->remote->Read(asio::mutable_buffer(buf.get(), chunkSize));
      if (r.n > 0) {
        auto [ec, n] = co_await asio::async_write(st->local, asio::buffer(buf.get(), r.n), as_tuple_awaitable);
        st->downBytes += static_cast<std::int64_t>(n);
        if (st->counters) st->counters->down.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        if (ec) {
          result = localError(ec, "local write");
          break;
        }
      }
      if (r.err) {
        if (r.err.Is(base::ErrEOF)) {
          shutSend(st->local);
          ended = true;
        } else {
          result = r.err;
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    result = base::NewError(std::string("pipe: ") + e.what());
  }
  if (result) {
    st->fail(std::move(result));
    co_return;
  }
  if (!ended || st->upDone) co_return;
  st->grace.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(grace));
  auto [ec] = co_await st->grace.async_wait(as_tuple_awaitable);
  // The local server had its time: closing it ends the up direction.
  if (!ec && !st->upDone) closeLocal(st->local);
}

// Both directions, until each has ended; a failure of one ends the other
// (PipeState::fail).
template <class Socket>
asio::awaitable<void> bothWays(std::shared_ptr<PipeState<Socket>> st, std::chrono::nanoseconds grace) {
  co_await (copyUp(st) && copyDown(st, grace));
}

template <class Socket>
asio::awaitable<PipeResult> pipeOnStrand(Socket local, RemotePtr remote, PipeOptions opts) {
  using clock = std::chrono::steady_clock;
  const Strand ex = remote->executor();

  const auto start = clock::now();
  error_code ignored;
  // Remote-desktop traffic is interactive: small writes go out at once (a
  // Unix socket has no delay to turn off).
  if constexpr (std::is_same_v<Socket, tcp::socket>) local.set_option(tcp::no_delay(true), ignored);
  if (opts.localReceiveBuffer > 0) {
    local.set_option(asio::socket_base::receive_buffer_size(opts.localReceiveBuffer), ignored);
  }
  auto st = std::make_shared<PipeState<Socket>>(ex, std::move(local), remote);
  st->counters = opts.counters;
  // Cancelled from outside, the pipe aborts the remote, which ends both
  // directions as an ordinary end.
  auto piping = BoundedVoid(bothWays(st, opts.halfCloseGrace), {}, [remote](const base::Error&) { remote->Abort(); });
  (void)co_await std::move(piping);

  closeLocal(st->local);
  if (!st->err) {
    (void)co_await remote->Close();
  } else {
    remote->Abort();
  }

  PipeResult out;
  out.stats.Up = st->upBytes;
  out.stats.Down = st->downBytes;
  out.stats.Duration = clock::now() - start;
  out.err = quiet(st->err);
  co_return out;
}

template <class Socket>
asio::awaitable<PipeResult> pipeLocal(Socket local, RemotePtr remote, PipeOptions opts) {
  try {
    const Strand ex = remote->executor();
    co_return co_await onStrand(ex, pipeOnStrand(std::move(local), std::move(remote), opts));
  } catch (const std::exception& e) {
    co_return PipeResult{{}, base::NewError(std::string("pipe: ") + e.what())};
  }
}

}  // namespace

asio::awaitable<PipeResult> Pipe(tcp::socket local, RemotePtr remote, PipeOptions opts) {
  return pipeLocal(std::move(local), std::move(remote), opts);
}

asio::awaitable<PipeResult> Pipe(asio::local::stream_protocol::socket local, RemotePtr remote, PipeOptions opts) {
  return pipeLocal(std::move(local), std::move(remote), opts);
}

void closeWrite(tcp::socket& local) { shutSend(local); }

base::Error quiet(const base::Error& err) {
  if (!err) return {};
  if (err.Is(base::ErrEOF) || err.Is(base::ErrClosedConn) || err.Is(base::ErrCanceled)) return {};
  if (const auto* c = err.As<CloseError>(); c != nullptr && c->code == 1000) return {};
  return err;
}

std::string byteCount(std::int64_t n) {
  constexpr std::int64_t KiB = 1024;
  constexpr std::int64_t MiB = 1024 * 1024;
  if (n >= MiB) return base::Fixed1(static_cast<double>(n) / static_cast<double>(MiB)) + " MiB";
  if (n < KiB) return std::to_string(n) + " B";
  return base::Fixed1(static_cast<double>(n) / static_cast<double>(KiB)) + " KiB";
}

std::string Stats::String() const { return "up " + byteCount(Up) + ", down " + byteCount(Down); }

}  // namespace kestrun::transport
