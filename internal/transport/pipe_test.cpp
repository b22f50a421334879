/*
 * Drives Pipe end to end: a Session joins a TCP pair to a TLS session, the pipe runs between them
 * on the agent's strand, and the tests play the two outer ends, the local server and the far
 * client. RunOn takes a coroutine to its result, while Start and StartPipe leave one running for a
 * later Wait, so a side that must move while the test does something else has to be started. The
 * checks then compare the bytes that crossed, the error seen at either end and the pipe's own
 * result and counts. The last two tests check byteCount and quiet without a pipe.
 */
#include "transport/pipe.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/stream.hpp"

namespace kestrun::transport {
namespace {

using namespace kestrun::testing;

// Gives the error code back in a tuple instead of throwing, so a test can check it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// An agent-side session: the pipe's remote is the agent end of a TLS
// session whose client end is `far`; the pipe's local connection leads to
// `server`, standing for the remote-desktop server.
struct Session {
  // Setup failures abort, since gtest's ASSERT macros cannot be used in a constructor. The agent's
  // key check returns no error for whatever it is given, while the client is configured with the
  // agent's public key. The pipe's socket is made on the agent's strand, where the pipe will run,
  // and the server's on a strand of its own.
  Session() {
    auto agentId = NewIdentity();
    auto clientId = NewIdentity();
    auto acfg = agentTLSConfig(*agentId, [](const base::Bytes&) { return base::Error{}; });
    auto ccfg = clientTLSConfig(*clientId, agentId->PublicKey());
    if (!acfg.ok() || !ccfg.ok()) std::abort();
    tls = HandshakePair(*acfg, *ccfg);
    if (tls.agentErr || tls.clientErr) std::abort();
    far = tls.client;
    serverStrand = NewStrand();
    auto [l, s] = MakeTcpPair(tls.agent->executor(), serverStrand);
    local = std::move(l);
    server = std::move(s);
  }

  // Starts the pipe on the remote's strand, with a cancellation signal
  // bound to it.
  testing::Cancellable<PipeResult> StartPipe(PipeOptions opts = {}) {
    // Moves `local` into the pipe, so a session can start one pipe at most, and whatever a test
    // needs from `local` must be taken before this call.
    return testing::StartCancellable(tls.agent->executor(),
                                     Pipe(std::move(local), std::make_shared<tlsRemote>(tls.agent), opts));
  }

  TlsPair tls;
  TLSConnPtr far;
  Strand serverStrand = NewStrand();
  // Sockets have no default constructor; these stand on the test's io_context until the
  // constructor moves the real pair in.
  tcp::socket local{TestIo()};
  tcp::socket server{TestIo()};
};

// Reads until the socket reports an error, so it returns no earlier than the peer's end or a
// failure. An end of stream comes back as ErrEOF and other codes through FromCode, which lets a
// test tell a half-close from a broken connection. The socket is held by reference and must
// outlive the await.
asio::awaitable<std::pair<std::string, base::Error>> readSocket(tcp::socket& s) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    got.append(buf, n);
    if (ec) co_return std::pair{got, ec == asio::error::eof ? base::ErrEOF : base::FromCode(ec)};
  }
}

TEST(PipeTest, FarEndFinishesFirst) {
  // Long enough for the late answer below to cross on a slow, busy machine
  // (sanitizers, parallel tests); the test lasts at least this long.
  constexpr auto grace = 5s;
  Session s;
  // Taken before the pipe starts, so the time measured at the end cannot come out shorter than the
  // grace.
  auto started = std::chrono::steady_clock::now();
  auto pipe = s.StartPipe(PipeOptions{grace});
  // The far end sends and ends its data.
  RunOn(s.far->executor(), [](TLSConnPtr far) -> asio::awaitable<void> {
    {
      IoResult w_ = co_await far->Write(asio::buffer("hi", 2));
      EXPECT_FALSE(w_.err) << w_.err.Message();
    }
    {
      base::Error e_ = co_await far->stream().CloseWrite();
      EXPECT_FALSE(e_) << e_.Message();
    }
  }(s.far));
  // The local server sees the end at once, and can still answer until the
  // grace runs out.
  RunOn(s.serverStrand, [](tcp::socket& srv) -> asio::awaitable<void> {
    // The far end's CloseWrite became a shutdown of the pipe's sending side: this read ends with
    // ErrEOF, yet the other direction still carries the answer. The server never shuts down its
    // own side, so it is the grace timer that ends the pipe.
    auto [got, err] = co_await readSocket(srv);
    EXPECT_EQ(got, "hi");
    EXPECT_TRUE(err.Is(base::ErrEOF)) << err.Message();
    auto [wec, wn] = co_await asio::async_write(srv, asio::buffer("late", 4), tuple_awaitable);
    EXPECT_FALSE(wec) << wec.message();
  }(s.server));
  // The far end gets the late answer; then the pipe, its up direction
  // failing on the closed local connection, aborts the far end.
  auto [farGot, farErr] = RunOn(s.far->executor(), ReadAll(*s.far, 4096));
  EXPECT_EQ(farGot, "late");
  EXPECT_TRUE(farErr);
  EXPECT_FALSE(farErr.Is(base::ErrEOF)) << "aborted, not ended: " << farErr.Message();
  PipeResult r = Wait(pipe.result, 30s);
  // The up direction failed on the socket the pipe itself closed. That is ErrClosedConn, which
  // quiet turns into no error, although the far end saw an abort.
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, grace);
  EXPECT_EQ(r.stats.Up, 4);
  EXPECT_EQ(r.stats.Down, 2);
  EXPECT_EQ(r.stats.String(), "up 4 B, down 2 B");
}

TEST(PipeTest, LocalServerFinishesFirst) {
  Session s;
  auto pipe = s.StartPipe();
  RunOn(s.serverStrand, [](tcp::socket& srv) -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(srv, asio::buffer("hello", 5), tuple_awaitable);
    EXPECT_FALSE(ec);
    // The pipe's local read gets the end of stream and passes it on as CloseWrite, leaving the
    // down direction open for "bye".
    srv.shutdown(tcp::socket::shutdown_send);
  }(s.server));
  // The far end gets the data and the eof marker, answers and ends its
  // side; the pipe then closes the WebSocket normally.
  auto far = Start(s.far->executor(), [](TLSConnPtr far, WsConnPtr ws) -> asio::awaitable<base::Error> {
    // Started rather than run to its end, because this side finishes after the pipe's Close, while
    // the test still has to read the server's socket. The order matters: drain to the eof marker,
    // answer, end the data, and then read the WebSocket below for its close.
    auto [got, err] = co_await ReadAll(*far, 4096);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(err.Is(base::ErrEOF)) << err.Message();
    {
      IoResult w_ = co_await far->Write(asio::buffer("bye", 3));
      EXPECT_FALSE(w_.err) << w_.err.Message();
    }
    {
      base::Error e_ = co_await far->stream().CloseWrite();
      EXPECT_FALSE(e_) << e_.Message();
    }
    std::string msg;
    auto end = co_await ws->Read(msg, 4096);
    // A message here would mean that the pipe sent something after its data had ended; the
    // expected outcome is the close error.
    co_return end.ok() ? base::NewError("test: unexpected message") : end.error();
  }(s.far, s.tls.ws.client));
  auto [got, err] = RunOn(s.serverStrand, readSocket(s.server));
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(err.Is(base::ErrEOF)) << err.Message();
  base::Error farEnd = Wait(far);
  const auto* ce = farEnd.As<CloseError>();
  EXPECT_TRUE(ce != nullptr && ce->code == 1000) << farEnd.Message();
  PipeResult r = Wait(pipe.result);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Up, 5);
  EXPECT_EQ(r.stats.Down, 3);
}

TEST(PipeTest, CancellingThePipeEndsIt) {
  Session s;
  auto pipe = s.StartPipe();
  // One byte through proves the pipe runs before it is cancelled.
  auto [wec, wn] = RunOn(s.serverStrand, asio::async_write(s.server, asio::buffer("x", 1), tuple_awaitable));
  EXPECT_FALSE(wec);
  char b;
  IoResult one = RunOn(s.far->executor(), s.far->Read(asio::buffer(&b, 1)));
  EXPECT_EQ(one.n, 1u);
  pipe.Cancel();
  PipeResult r = Wait(pipe.result, 10s);
  // The abort that cancelling causes is an ordinary end for the pipe, while the far end below must
  // see something other than a clean ErrEOF.
  EXPECT_FALSE(r.err) << r.err.Message();
  auto [farGot, farErr] = RunOn(s.far->executor(), ReadAll(*s.far, 4096));
  EXPECT_TRUE(farErr);
  EXPECT_FALSE(farErr.Is(base::ErrEOF)) << farErr.Message();
  auto [got, err] = RunOn(s.serverStrand, readSocket(s.server));
  // readSocket returns on an error alone, so what counts is that it returns at all: the pipe has
  // closed its local socket.
  EXPECT_TRUE(err);
}

// The local connection's receive buffer as the kernel holds it, read
// through a second descriptor of the same socket.
int receiveBuffer(int fd) {
  // Returns -1 on failure, which none of the expected sizes can equal.
  int v = 0;
  socklen_t n = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &n) != 0) return -1;
  return v;
}

TEST(PipeTest, LocalReceiveBufferIsBoundedUnlessTurnedOff) {
  // Stays 0 when the file cannot be read; the expected size then follows from the asked one alone.
  long rmemMax = 0;
  {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    in >> rmemMax;
  }
  struct Case {
    int asked;  // PipeOptions::localReceiveBuffer
    bool bounded;
  };
  // The default size, a size of our own, and 0, with which the pipe must leave the socket's buffer
  // as it was.
  for (Case c : {Case{PipeOptions{}.localReceiveBuffer, true}, Case{300000, true}, Case{0, false}}) {
    SCOPED_TRACE(c.asked);
    Session s;
    // Must come before StartPipe, which moves `local` away. The duplicate refers to the same
    // socket, so its options stay readable whatever the pipe does with its own descriptor.
    int fd = dup(s.local.native_handle());
    ASSERT_GE(fd, 0);
    int before = receiveBuffer(fd);
    PipeOptions opts;
    opts.localReceiveBuffer = c.asked;
    auto pipe = s.StartPipe(opts);
    // A byte through: the pipe has set its connection up.
    auto [wec, wn] = RunOn(s.serverStrand, asio::async_write(s.server, asio::buffer("x", 1), tuple_awaitable));
    EXPECT_FALSE(wec);
    char b;
    // The pipe sets the buffer size before it starts copying, so once a byte has arrived here the
    // option is in place.
    IoResult one = RunOn(s.far->executor(), s.far->Read(asio::buffer(&b, 1)));
    EXPECT_EQ(one.n, 1u);
    if (c.bounded) {
      // Linux keeps twice the size asked for, at most twice rmem_max.
      long want = 2 * std::min<long>(c.asked, rmemMax > 0 ? rmemMax : c.asked);
      // With an rmem_max of 212992, asking for 300000 gives 2 * 212992 = 425984; with 4194304 it
      // gives 600000.
      EXPECT_EQ(receiveBuffer(fd), want);
    } else {
      EXPECT_EQ(receiveBuffer(fd), before);
    }
    pipe.Cancel();
    PipeResult r = Wait(pipe.result, 10s);
    EXPECT_FALSE(r.err) << r.err.Message();
    ::close(fd);
  }
}

TEST(PipeTest, AnAbnormalCloseIsReported) {
  Session s;
  auto pipe = s.StartPipe();
  // A close with 1001 reaches the pipe as a read error. quiet drops a CloseError with 1000 but
  // keeps this one, so its code and reason must arrive unchanged.
  RunOn(s.far->executor(), s.tls.ws.client->Close(1001, "going away"));
  PipeResult r = Wait(pipe.result);
  const auto* ce = r.err.As<CloseError>();
  ASSERT_NE(ce, nullptr) << r.err.Message();
  EXPECT_EQ(ce->code, 1001) << r.err.Message();
  EXPECT_EQ(ce->reason, "going away");
  auto [got, err] = RunOn(s.serverStrand, readSocket(s.server));
  EXPECT_TRUE(err) << "the local connection is closed";
}

// A deterministic byte source whose pattern does not repeat with any
// buffer size in use.
struct Source {
  // The generator's state, carried from one Fill to the next, so the stream does not depend on how
  // it is cut into buffers. It must not start at 0, which the shifts would keep at 0 for good.
  // From 1 the steps give 8193, then 8257 (0x2041); the last shift leaves the low byte alone, so
  // the first byte is 0x41.
  std::uint64_t x;
  void Fill(std::string& buf) {
    for (auto& c : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
};

// A running digest, so that 64 MiB can be compared without being kept. It owns its context and
// must not be copied, or both copies would free it. Sum finishes the digest: call it once, with no
// Add after it.
struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void Add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Sum() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }
  EVP_MD_CTX* ctx;
};

struct Transfer {
  std::int64_t bytes = 0;
  // The raw 32-byte digest; empty when produce stopped on a write error.
  std::string sum;
  base::Error err;
};

// Sends `total` bytes from `seed` in writes of an odd size, then ends.
template <class WriteFn, class EndFn>
asio::awaitable<Transfer> produce(std::uint64_t seed, std::int64_t total, WriteFn write, EndFn end) {
  Transfer t;
  Sha256 h;
  Source src{seed};
  std::string buf(49999, '\0');
  while (t.bytes < total) {
    // The last write is cut to what remains: 64 MiB is 1342 writes of 49999 bytes and one of
    // 10206. A full write does not line up with the pipe's 32768-byte chunks either, as it splits
    // into 32768 and 17231.
    buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(49999, total - t.bytes)));
    src.Fill(buf);
    h.Add(buf.data(), buf.size());
    t.err = co_await write(buf);
    if (t.err) co_return t;
    t.bytes += static_cast<std::int64_t>(buf.size());
  }
  t.err = co_await end();
  t.sum = h.Sum();
  co_return t;
}

template <class ReadFn>
asio::awaitable<Transfer> consume(ReadFn read) {
  Transfer t;
  Sha256 h;
  std::string buf(65536, '\0');
  for (;;) {
    IoResult r = co_await read(buf);
    // Hashed and counted before the error is looked at, since a read may hand over bytes together
    // with its error. ErrEOF is the normal end and leaves `err` empty.
    h.Add(buf.data(), r.n);
    t.bytes += static_cast<std::int64_t>(r.n);
    if (r.err) {
      if (!r.err.Is(base::ErrEOF)) t.err = r.err;
      break;
    }
  }
  t.sum = h.Sum();
  co_return t;
}

TEST(PipeTest, LargeTransferBothWays) {
  constexpr std::int64_t total = 64 << 20;
  Session s;
  auto pipe = s.StartPipe();
  tcp::socket& srv = s.server;
  TLSConnPtr far = s.far;

  // These lambdas are coroutines that reach their captures through the closure, which produce and
  // consume keep in their own frames by taking it by value. `srv` is a reference into the Session,
  // so the transfers must be waited for before the test returns.
  auto srvWrite = [&srv](const std::string& b) -> asio::awaitable<base::Error> {
    auto [ec, n] = co_await asio::async_write(srv, asio::buffer(b), tuple_awaitable);
    co_return ec ? base::FromCode(ec) : base::Error{};
  };
  auto srvEnd = [&srv]() -> asio::awaitable<base::Error> {
    srv.shutdown(tcp::socket::shutdown_send);
    co_return base::Error{};
  };
  auto srvRead = [&srv](std::string& b) -> asio::awaitable<IoResult> {
    auto [ec, n] = co_await srv.async_read_some(asio::buffer(b), tuple_awaitable);
    co_return IoResult{n, !ec ? base::Error{} : ec == asio::error::eof ? base::ErrEOF : base::FromCode(ec)};
  };
  auto farWrite = [far](const std::string& b) -> asio::awaitable<base::Error> {
    co_return (co_await far->Write(asio::buffer(b))).err;
  };
  auto farEnd = [far]() -> asio::awaitable<base::Error> { co_return co_await far->stream().CloseWrite(); };
  auto farRead = [far](std::string& b) -> asio::awaitable<IoResult> { co_return co_await far->Read(asio::buffer(b)); };

  // All four run before the first Wait: with a reader missing, the buffers on the way would fill
  // and its writer would stall. The differing seeds make the two streams distinct, so bytes that
  // ended up in the wrong direction would fail the digest check.
  auto upSent = Start(s.serverStrand, produce(1, total, srvWrite, srvEnd));
  auto downSent = Start(far->executor(), produce(2, total, farWrite, farEnd));
  auto upGot = Start(far->executor(), consume(farRead));
  auto downGot = Start(s.serverStrand, consume(srvRead));

  Transfer us = Wait(upSent, 600s), ds = Wait(downSent, 600s), ug = Wait(upGot, 600s), dg = Wait(downGot, 600s);
  // Both directions ended: the far end closes as the pipe does.
  base::Error farClose = RunOn(far->executor(), far->stream().Close());
  EXPECT_FALSE(farClose) << farClose.Message();
  PipeResult r = Wait(pipe.result, 60s);
  EXPECT_FALSE(us.err) << us.err.Message();
  EXPECT_FALSE(ds.err) << ds.err.Message();
  EXPECT_FALSE(ug.err) << ug.err.Message();
  EXPECT_FALSE(dg.err) << dg.err.Message();
  EXPECT_EQ(ug.bytes, total);
  EXPECT_EQ(dg.bytes, total);
  EXPECT_EQ(ug.sum, us.sum);
  EXPECT_EQ(dg.sum, ds.sum);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Up, total);
  EXPECT_EQ(r.stats.Down, total);
}

TEST(PipeTest, ByteCount) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // The unit is chosen before rounding, so 1048575 prints as "1024.0 KiB" and not as "1.0 MiB".
  // 1.25 and 1.75 are exact in binary and halfway between two outputs; they go to the even digit,
  // 1.2 and 1.8. MiB is the largest unit, hence "5120.0 MiB".
  for (const Case c :
       {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"}, Case{1048575, "1024.0 KiB"},
        Case{1048576, "1.0 MiB"}, Case{1310720, "1.2 MiB"}, Case{1792, "1.8 KiB"}, Case{5LL << 30, "5120.0 MiB"}}) {
    EXPECT_EQ(byteCount(c.n), c.want) << c.n;
  }
  EXPECT_EQ((Stats{1536, 0, {}}).String(), "up 1.5 KiB, down 0 B");
}

TEST(PipeTest, QuietKeepsOnlyRealFailures) {
  auto close = [](std::uint16_t code) { return base::Error(std::make_shared<CloseError>(code, "")); };
  struct Case {
    const char* name;
    base::Error err;
    bool kept;
  };
  // The wrapped entries make sure that quiet looks through base::Wrap and not just at the
  // outermost error.
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"end of stream", base::ErrEOF, false},
      {"closed connection", base::Wrap(base::ErrClosedConn, "local read"), false},
      {"cancelled", base::ErrCanceled, false},
      {"normal close", base::Wrap(close(1000), "read"), false},
      {"going away", close(1001), true},
      {"reset", base::FromCode(std::make_error_code(std::errc::connection_reset)), true},
      {"too long a text", ErrTextTooLong, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(quiet(c.err)), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace kestrun::transport
