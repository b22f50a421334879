/*
 * Measures sessions opened through client::Client, and provides the loopback TCP server that
 * answers them. open sends a header as a session's first bytes; converse, on the server side,
 * picks its behaviour from the first of them. The blocking functions start a coroutine on the
 * session's strand and wait for its future, while a transfer's byte count reaches the waiting
 * thread through an atomic. The server is used in the order Listen, serveTarget, Close; its set of
 * live sockets and its closed flag are shared between threads under mu_.
 */
#include "bench/bench.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/accept_loop.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/tls.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

// How long closing a session waits for the peer's answer before dropping it.
constexpr auto closeGrace = 1s;
// How often a terminal's progress line is rewritten.
constexpr auto progressEvery = 250ms;

constexpr const char* downloadWhat = "agent -> client (desktop to phone)";
constexpr const char* uploadWhat = "client -> agent (phone to desktop)";

base::Error errorOf(const boost::system::error_code& ec) { return base::FromCode(ec); }

// RAND_bytes reports success only by returning 1 and takes an int length, so the block must be no
// larger than INT_MAX.
base::Error randomFill(std::vector<unsigned char>& block) {
  if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
    return base::NewError("random source failed");
  }
  return {};
}

// Starts `a` on `ex` (a session's strand); the future holds its result, or
// `fail` of the exception that ended it.
template <class T, class Fail>
std::future<T> start(transport::Strand ex, asio::awaitable<T> a, Fail fail) {
  return transport::startFuture(ex, std::move(a), fail, "bench");
}

// The `fail` argument of start for coroutines whose result is itself an error; the others wrap the
// error in their own result type.
base::Error failWith(base::Error e) { return e; }

// ---- coroutines on a session's strand ----

asio::awaitable<base::Error> writeAll(transport::RemotePtr r, std::string data) {
  // `data` is a by-value parameter, so the coroutine frame owns the bytes while the write is
  // suspended.
  auto res = co_await r->Write(asio::buffer(data));
  co_return res.err;
}

// Reads exactly `n` bytes into `p`, which must stay valid until the coroutine ends. The caller
// must also keep `r` alive, since it is held by reference; the callers here hold it in their own
// frames.
asio::awaitable<base::Error> readFull(const transport::RemotePtr& r, unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto res = co_await r->Read(asio::buffer(p + got, n - got));
    got += res.n;
    // Checked before the error: a read that delivers the last byte together with end of stream
    // still succeeds.
    if (got >= n) break;
    if (res.err) co_return res.err;
  }
  co_return base::Error{};
}

// The byte read and how the read went; `b` stays 0 when nothing arrived.
struct ByteResult {
  unsigned char b = 0;
  base::Error err;
};

asio::awaitable<ByteResult> readByte(transport::RemotePtr r) {
  ByteResult out;
  out.err = co_await readFull(r, &out.b, 1);
  co_return out;
}

asio::awaitable<base::Error> closeRemote(transport::RemotePtr r) { co_return co_await r->Close(); }

struct PingResult {
  std::vector<nanoseconds> samples;
  base::Error err;
};

// Takes one sample per byte sent and answered, strictly one after the other, so the far end must
// return a byte for each one it gets, as the 'e' mode does. The first error ends the loop.
asio::awaitable<PingResult> pingLoop(transport::RemotePtr r, std::int64_t count) {
  PingResult out;
  out.samples.reserve(static_cast<std::size_t>(count));
  const unsigned char zero[1] = {0};
  for (std::int64_t i = 0; i < count; i++) {
    auto t0 = Clock::now();
    auto w = co_await r->Write(asio::buffer(zero));
    if (w.err) {
      out.err = w.err;
      co_return out;
    }
    unsigned char b = 0;
    if (base::Error e = co_await readFull(r, &b, 1)) {
      out.err = e;
      co_return out;
    }
    out.samples.push_back(Clock::now() - t0);
  }
  co_return out;
}

// Bytes moved so far by a transfer, for the progress line.
struct Progress {
  std::atomic<std::int64_t> bytes{0};
};

struct TransferResult {
  std::int64_t bytes = 0;
  nanoseconds took{0};
  base::Error err;
};

// Reads until the stream fails, so success too ends with an error in the result, namely end of
// stream; timeDownload tells the two apart. The clock starts after the header was sent and does
// not include opening the session.
asio::awaitable<TransferResult> drain(transport::RemotePtr r, std::shared_ptr<Progress> p) {
  TransferResult out;
  std::vector<unsigned char> buf(blockSize);
  auto t0 = Clock::now();
  for (;;) {
    auto res = co_await r->Read(asio::buffer(buf));
    out.bytes += static_cast<std::int64_t>(res.n);
    // Relaxed is enough: the count is only displayed, and the final result travels through the
    // future.
    p->bytes.store(out.bytes, std::memory_order_relaxed);
    if (res.err) {
      out.err = res.err;
      break;
    }
  }
  out.took = Clock::now() - t0;
  co_return out;
}

// Sends `n` bytes by repeating one random block, then waits for the target's one-byte answer. The
// answer comes after the target has read all `n` bytes, so the time covers their arrival and not
// just the last Write.
asio::awaitable<TransferResult> fill(transport::RemotePtr r, std::int64_t n, std::shared_ptr<Progress> p) {
  TransferResult out;
  auto t0 = Clock::now();
  std::vector<unsigned char> block(blockSize);
  if (base::Error e = randomFill(block)) {
    out.err = e;
    co_return out;
  }
  while (out.bytes < n) {
    // The last block is cut to what remains: with 10 bytes left, 10 are sent. Sending more than
    // announced would leave bytes the target does not read.
    auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), n - out.bytes));
    auto res = co_await r->Write(asio::buffer(block.data(), k));
    if (res.err) {
      out.err = res.err;
      co_return out;
    }
    out.bytes += static_cast<std::int64_t>(k);
    p->bytes.store(out.bytes, std::memory_order_relaxed);
  }
  unsigned char ack = 0;
  if (base::Error e = co_await readFull(r, &ack, 1)) {
    out.err = base::Wrap(e, "upload: no acknowledgement");
    co_return out;
  }
  out.took = Clock::now() - t0;
  co_return out;
}

// Sends one byte to an echo session and waits for it to come back. No error means the session
// still works, which revokeEndsSession counts as failure.
asio::awaitable<base::Error> pokeRevoked(transport::RemotePtr r) {
  const unsigned char zero[1] = {0};
  auto w = co_await r->Write(asio::buffer(zero));
  if (w.err) co_return w.err;
  unsigned char b = 0;
  co_return co_await readFull(r, &b, 1);
}

// ---- the terminal's progress line ----

double mbitPerSecond(std::int64_t n, nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  // Megabits are decimal here while sizes are shown in MiB: 1048576 bytes in one second give
  // 8.388608. A zero duration gives 0 rather than a division by zero.
  return secs > 0 ? static_cast<double>(n) * 8 / secs / 1000000 : 0;
}

// Waits for a transfer; on a terminal, shows its progress meanwhile on one
// line of standard error, which is cleared before the result is logged.
TransferResult waitShowing(std::future<TransferResult>& f, const Progress& p, const char* what, std::int64_t n,
                           bool show) {
  const auto t0 = Clock::now();
  bool shown = false;
  // A transfer that ends within the first interval draws no line, so `shown` stays false and
  // nothing needs clearing.
  while (f.wait_for(progressEvery) != std::future_status::ready) {
    if (!show) continue;
    std::int64_t moved = p.bytes.load(std::memory_order_relaxed);
    // The carriage return goes back to the start of the line, and the escape at the end erases
    // what a longer earlier line left behind.
    std::string line = "\r" + std::string(what) + ": " + base::Fixed1(static_cast<double>(moved) / 1048576) +
                       " of " + std::to_string(n / 1048576) + " MiB, " +
                       base::Fixed1(mbitPerSecond(moved, Clock::now() - t0)) + " Mbit/s\x1b[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown = true;
  }
  if (shown) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  return f.get();
}

TransferResult failedTransfer(base::Error e) { return TransferResult{0, {}, std::move(e)}; }

std::string showDuration(nanoseconds d, nanoseconds unit) { return base::DurationText(roundTo(d, unit)); }

}  // namespace

// ---- pieces ----

nanoseconds roundTo(nanoseconds d, nanoseconds unit) {
  // A unit of zero or less leaves `d` as it is, which also keeps the division below from dividing
  // by zero.
  if (unit <= nanoseconds::zero()) return d;
  auto half = unit / 2;
  // Negative values are rounded as their mirror image, so halves go away from zero: with a unit of
  // 100, 149 gives 100, 150 gives 200 and -150 gives -200.
  if (d < nanoseconds::zero()) return -roundTo(-d, unit);
  return (d + half) / unit * unit;
}

namespace {

// Appends the most significant byte first: 258 becomes six zero bytes, then 01 and 02. getU64
// reads the same order.
void putU64(std::string& s, std::uint64_t u) {
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((u >> shift) & 0xff));
}

std::uint64_t getU64(const unsigned char* b) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; i++) u = (u << 8) | b[i];
  return u;
}

}  // namespace

// The 'e', 'h' and 't' modes are the letter alone and ignore `count`; the rest are nine bytes, the
// letter and the count. converse reads exactly these lengths, so both must change together.
std::string header(char mode, std::int64_t count) {
  std::string h(1, mode);
  if (mode == 'e' || mode == 'h' || mode == 't') return h;
  putU64(h, static_cast<std::uint64_t>(count));
  return h;
}

// Seventeen bytes: the letter, the count, then the seed from which the target builds its
// SeededStream.
std::string streamHeader(std::int64_t count, std::uint64_t seed) {
  std::string h = header('s', count);
  putU64(h, seed);
  return h;
}

// Each 64-bit word is handed out lowest byte first, and what is left of it stays in word_ for the
// next call. The stream therefore depends only on the seed and not on how it is cut: filling 3
// bytes and then 5 gives the same as filling 8.
void SeededStream::Fill(unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (left_ == 0) {
      // The state advances by a fixed step, and the word is a mixed copy of it. The arithmetic is
      // unsigned, so overflow wraps and is well defined.
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    *p++ = static_cast<unsigned char>(word_);
    word_ >>= 8;
    left_--;
    n--;
  }
}

// Sorts its own copy of the samples. With an even number the median is the upper of the middle
// two: of 4 samples, the one at index 2.
std::string roundTripLine(std::vector<nanoseconds> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return "round trip: no samples";
  auto r = [](nanoseconds d) { return showDuration(d, 100us); };
  return "round trip: min " + r(samples.front()) + ", median " + r(samples[samples.size() / 2]) + ", max " +
         r(samples.back()) + " (" + std::to_string(samples.size()) + " samples)";
}

// The size is cut down to whole MiB, but the rate is worked out from the exact byte count and the
// unrounded time.
std::string reportLine(std::string_view what, std::int64_t n, nanoseconds d) {
  return std::string(what) + ": " + std::to_string(n / 1048576) + " MiB in " + showDuration(d, 1ms) + " = " +
         base::Fixed1(mbitPerSecond(n, d)) + " Mbit/s";
}

void report(std::string_view what, std::int64_t n, nanoseconds d) { base::Log(reportLine(what, n, d)); }

// ---- the target server ----

struct TargetInternals {
  static asio::awaitable<void> acceptLoop(std::shared_ptr<TargetServer> ln) {
    // Ends when the listener is closed, or on the first connection after Close.
    (void)co_await base::AcceptRefusingOverBound(
        ln->acceptor_, ln->count_, ln->opts_.maxConns, [] { return false; },
        [] { return asio::make_strand(transport::IoContext()); },
        [&](tcp::socket sock) {
          auto s = std::make_shared<tcp::socket>(std::move(sock));
          {
            // The closed check and the insertion share one lock. Close sets the flag and takes the
            // set under the same lock, so a new socket is either closed here or found there.
            std::lock_guard lock(ln->mu_);
            if (ln->closed_) {
              boost::system::error_code ignored;
              s->close(ignored);
              return false;
            }
            ln->live_.insert(s);
          }
          asio::co_spawn(s->get_executor(), serveConn(ln, s), asio::detached);
          return true;
        });
  }

  // Runs one connection from its first byte to its close. The close also gives a 'd' client the
  // end of stream that drain waits for.
  static asio::awaitable<void> serveConn(std::shared_ptr<TargetServer> ln, std::shared_ptr<tcp::socket> s) {
    Served served;
    try {
      co_await converse(*s, ln->payload_, served);
    } catch (...) {
      // A connection's failure ends only that connection.
    }
    boost::system::error_code ignored;
    s->close(ignored);
    // Called without the lock, after the socket is closed but before the connection is taken off
    // the count.
    if (ln->opts_.onServed) ln->opts_.onServed(served);
    {
      std::lock_guard lock(ln->mu_);
      ln->live_.erase(s);
    }
    // The accept loop that was given count_ runs on the acceptor's strand, so the decrement is
    // posted there instead of being done on this connection's strand.
    asio::post(ln->acceptor_.get_executor(), [ln] { --ln->count_; });
  }

  static asio::awaitable<void> converse(tcp::socket& s, std::shared_ptr<const std::vector<unsigned char>> payload,
                                        Served& out) {
    // Errors come back as values instead of exceptions, so a broken connection simply ends the
    // conversation at the next check.
    auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    unsigned char mode = 0;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), tuple); ec) co_return;
    out.mode = static_cast<char>(mode);
    out.received = 1;
    std::vector<unsigned char> buf(blockSize);
    if (mode == 'e' || mode == 't') {
      // 't' sends each piece back twice, piece by piece: if "ab" and "c" arrive in separate reads,
      // the answer is "ababcc".
      const int copies = mode == 't' ? 2 : 1;
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        out.received += n;
        for (int i = 0; i < copies && n > 0; i++) {
          auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
          if (wec) co_return;
        }
        if (rec) co_return;
      }
    }
    if (mode == 'h') {
      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      if (!h || EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) != 1) co_return;
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        out.received += n;
        if (EVP_DigestUpdate(h.get(), buf.data(), n) != 1) co_return;
        // The digest covers everything up to the peer's end of stream, so the client must shut
        // down its sending side to get an answer. Any other error gets none.
        if (rec == asio::error::eof) break;
        if (rec) co_return;
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(h.get(), digest, &len) != 1) co_return;
      (void)co_await asio::async_write(s, asio::buffer(digest, len), tuple);
      co_return;
    }
    unsigned char cb[8];
    // The modes from here on carry a count, and it is read in full before anything is sent.
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(cb), tuple); ec) co_return;
    out.received += 8;
    const auto count = static_cast<std::int64_t>(getU64(cb));
    if (mode == 's') {
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(cb), tuple); ec) co_return;
      out.received += 8;
      SeededStream data(getU64(cb));
      for (std::int64_t sent = 0; sent < count;) {
        auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), count - sent));
        data.Fill(buf.data(), k);
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), tuple);
        if (ec) co_return;
        sent += static_cast<std::int64_t>(k);
      }
      // Only the sending side closes: the client sees the end of the data while its own bytes can
      // still be read below.
      s.shutdown(tcp::socket::shutdown_send, ignored);
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        out.received += n;
        // `received` counts the whole tail but only its first maxTail bytes are kept. With room
        // for 3 more, a read of 10 adds 3; the tail never exceeds the limit, so the subtraction
        // cannot wrap.
        out.tail.append(reinterpret_cast<const char*>(buf.data()), std::min(n, maxTail - out.tail.size()));
        // Set only by an orderly end of stream; a reset or a local close leaves it false.
        if (rec == asio::error::eof) out.tailEnded = true;
        if (rec) co_return;
      }
    }
    if (mode == 'd') {
      // Sends the one shared random block over and over, with the last piece cut to what remains.
      for (std::int64_t sent = 0; sent < count;) {
        auto k = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(payload->size()), count - sent));
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(payload->data(), k), tuple);
        if (ec) co_return;
        sent += static_cast<std::int64_t>(k);
      }
    } else if (mode == 'u') {
      for (std::int64_t got = 0; got < count;) {
        // Never asks for more than is still due, so `got` ends exactly at `count`.
        auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), count - got));
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), k), tuple);
        out.received += n;
        got += static_cast<std::int64_t>(n);
        // An error matters only while bytes are missing; once all have arrived, the
        // acknowledgement is still tried.
        if (ec && got < count) co_return;
      }
      const unsigned char ack[1] = {uploadAck};
      (void)co_await asio::async_write(s, asio::buffer(ack), tuple);
    }
  }
};

TargetServer::TargetServer(tcp::acceptor acc, std::string address, TargetOptions opts)
    : acceptor_(std::move(acc)), address_(std::move(address)), opts_(std::move(opts)) {}

base::Result<std::shared_ptr<TargetServer>> TargetServer::Listen(TargetOptions opts) {
  tcp::acceptor acc(asio::make_strand(transport::IoContext()));
  // Port 0 lets the system pick a free port, which is read back below to form the address.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Wrap(errorOf(ec), "listen tcp 127.0.0.1:0");
  const auto port = acc.local_endpoint(ec).port();
  if (ec) return base::Wrap(errorOf(ec), "listen tcp 127.0.0.1:0");
  std::string address = "127.0.0.1:" + std::to_string(port);
  return std::shared_ptr<TargetServer>(new TargetServer(std::move(acc), std::move(address), std::move(opts)));
}

void TargetServer::Close() {
  std::set<std::shared_ptr<tcp::socket>> live;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The sockets are taken out under the lock and closed after it is released. A second Close
    // returns above without touching them.
    live.swap(live_);
  }
  // The acceptor and each socket are closed on their own executors, where their operations run,
  // because Asio's I/O objects must not be used from two threads at once. The handlers hold shared
  // pointers, so the objects outlive the posts.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (const auto& s : live) {
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ignored;
      s->close(ignored);
    });
  }
}

base::Error serveTarget(std::shared_ptr<TargetServer> ln) {
  auto payload = std::make_shared<std::vector<unsigned char>>(blockSize);
  if (base::Error e = randomFill(*payload)) {
    ln->Close();
    return e;
  }
  // Set before the accept loop starts, because the connections read payload_ without a lock.
  ln->payload_ = std::move(payload);
  // Taken before the call below moves `ln` away; the order in which arguments are evaluated would
  // not guarantee that.
  auto ex = ln->acceptor_.get_executor();
  asio::co_spawn(ex, TargetInternals::acceptLoop(std::move(ln)), asio::detached);
  return {};
}

// ---- sessions ----

base::Error Session::Write(std::string_view data) {
  // Blocks until the write is done, so it must be called from outside the session's strand, which
  // the coroutine needs to proceed. The text is copied and need not outlive the call.
  return start(remote_->executor(), writeAll(remote_, std::string(data)), failWith).get();
}

base::Error Session::ReadByte(unsigned char& b) {
  ByteResult r = start(remote_->executor(), readByte(remote_), [](base::Error e) { return ByteResult{0, e}; }).get();
  b = r.b;
  return r.err;
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  auto f = start(remote_->executor(), closeRemote(remote_), failWith);
  // Waits once for an orderly close and, after Abort, once more for the pending one to fail, so
  // Close takes about two grace periods at worst.
  if (f.wait_for(closeGrace) != std::future_status::ready) {
    // The close handshake went unanswered; the pending close fails with
    // the dropped connection.
    remote_->Abort();
    f.wait_for(closeGrace);
  }
  // Cancelled last, so that the closing handshake still runs under a live context.
  ctx_.cancel();
}

// Makes a client with a new identity on each call, so two clients never share a key pair.
base::Result<client::Client> newClient(client::Relay r) {
  auto id = identity::Generate();
  if (!id) return id.error();
  client::Client c;
  c.Relay = std::move(r);
  c.Identity = *id;
  return c;
}

base::Result<SessionPtr> open(const base::Context& ctx, const client::Client& c, const base::Bytes& key,
                              std::string_view cmd) {
  base::Context sctx = ctx.child();
  // The session gets a child context of its own, which Session::Close can cancel without ending
  // the caller's.
  auto remote = c.OpenBlocking(sctx, key);
  if (!remote) {
    sctx.cancel();
    return remote.error();
  }
  auto s = std::make_unique<Session>(sctx, *remote);
  if (base::Error e = s->Write(cmd)) return e;  // s closes on the way out
  return s;
}

base::Result<std::vector<nanoseconds>> roundTrips(Session& s, std::int64_t count) {
  auto failed = [](base::Error e) { return PingResult{{}, e}; };
  PingResult r = start(s.remote()->executor(), pingLoop(s.remote(), count), failed).get();
  if (r.err) return r.err;
  // A member of a local is not moved implicitly on return, so without the move the samples would
  // be copied.
  return std::move(r.samples);
}

base::Result<nanoseconds> timeDownload(const base::Context& ctx, const client::Client& c, const base::Bytes& key,
                                       std::int64_t n, bool showProgress) {
  auto s = open(ctx, c, key, header('d', n));
  if (!s) return s.error();
  const transport::RemotePtr& remote = (*s)->remote();
  auto progress = std::make_shared<Progress>();
  auto f = start(remote->executor(), drain(remote, progress), failedTransfer);
  TransferResult r = waitShowing(f, *progress, downloadWhat, n, showProgress);
  // End of stream is how a download ends normally. Anything else is reported with the bytes that
  // had arrived by then.
  if (r.err && !r.err.Is(base::ErrEOF)) {
    return base::WrapWithText(r.err, "download: " + r.err.Message() + " after " + std::to_string(r.bytes) + " of " +
                                         std::to_string(n) + " bytes");
  }
  // An orderly end can still come too early: 1000 bytes of 4096 give "download: got 1000 of 4096
  // bytes".
  if (r.bytes != n) {
    return base::NewError("download: got " + std::to_string(r.bytes) + " of " + std::to_string(n) + " bytes");
  }
  return r.took;
}

// Success rests on the target's acknowledgement, which fill waits for, so no byte count needs
// comparing here.
base::Result<nanoseconds> timeUpload(const base::Context& ctx, const client::Client& c, const base::Bytes& key,
                                     std::int64_t n, bool showProgress) {
  auto s = open(ctx, c, key, header('u', n));
  if (!s) return s.error();
  const transport::RemotePtr& remote = (*s)->remote();
  auto progress = std::make_shared<Progress>();
  auto f = start(remote->executor(), fill(remote, n, progress), failedTransfer);
  TransferResult r = waitShowing(f, *progress, uploadWhat, n, showProgress);
  if (r.err) return r.err;
  return r.took;
}

base::Error download(const base::Context& ctx, const client::Client& c, const base::Bytes& key, std::int64_t n,
                     bool showProgress) {
  auto took = timeDownload(ctx, c, key, n, showProgress);
  if (!took) return took.error();
  report(downloadWhat, n, *took);
  return {};
}

base::Error upload(const base::Context& ctx, const client::Client& c, const base::Bytes& key, std::int64_t n,
                   bool showProgress) {
  auto took = timeUpload(ctx, c, key, n, showProgress);
  if (!took) return took.error();
  report(uploadWhat, n, *took);
  return {};
}

// Opens an echo session as `phone`, removes its device from the agent and ends its sessions, then
// checks that the open session no longer answers. `agent` must be the one the phone reaches, and
// the phone must have no other session open.
base::Error revokeEndsSession(const base::Context& ctx, const agent::AgentPtr& agent, const client::Client& phone,
                              const base::Bytes& key) {
  auto s = open(ctx, phone, key, header('e'));
  if (!s) return s.error();
  const std::string fp = identity::Fingerprint(phone.Identity->PublicKey());
  if (base::Error e = agent->Devices->Remove(fp).err) return e;
  const std::size_t ended = agent->EndSessions(fp);
  // The session opened above is the one expected: 0 means the agent did not find it under this
  // fingerprint, 2 that another was open.
  if (ended != 1) return base::NewError("revoking ended " + std::to_string(ended) + " sessions, want 1");

  // The reader task owns the session's far end; the future is its one-slot
  // queue. Closing the session on the way out ends a read still pending.
  const transport::RemotePtr& remote = (*s)->remote();
  auto read = start(remote->executor(), pokeRevoked(remote), failWith);
  if (read.wait_for(revokeTimeout) != std::future_status::ready) {
    return base::NewError("a revoked phone's open session did not end");
  }
  base::Error err = read.get();
  // Asked before the result is judged, since the caller's cancellation could also have ended the
  // read and would otherwise pass for a successful revocation.
  if (ctx.cancelled()) return ctx.err();
  if (!err) return base::NewError("a revoked phone's open session still answers");
  base::Log("revoking a phone ended its open session");
  return {};
}

}  // namespace kestrun::bench
