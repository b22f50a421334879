/*
 * Drives WebSocket connections end to end over loopback and checks messages, concurrent writes,
 * pings, closes, drops, size limits, refused or abandoned dials and TLS. Most tests have Connect
 * dial a WsListener and then work on both ends from the test thread. Send and Recv are coroutines:
 * Await runs one to its end, while RecvLater leaves a read running whose future Wait collects.
 * Such a background read often matters to the result, because a peer answers pings and closes only
 * while it reads. The wss test puts TLSProxy, with a certificate from MakeCert, between the dial
 * and the plain listener.
 */
#include "transport/ws_conn.hpp"

#include <atomic>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "testing/link.hpp"

namespace kestrun::transport {
namespace {

using namespace testing;

// The two ends of one connection. Either pointer can be null after a failed step, so tests check
// both before using them.
struct Pair {
  WsConnPtr client;
  WsConnPtr server;
};

// Finishes the dial before taking the listener's end. Failures are recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value; the caller has to stop on a null end.
Pair Connect(WsListener& l, DialOptions o = {}) {
  auto r = Await(DialWsConn(LoopbackTarget(l.port(), "/x"), o));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  Pair p{r.ok() ? *r : nullptr, l.Next()};
  EXPECT_NE(p.server, nullptr);
  return p;
}

// The limit counts bytes of one incoming message, and a message of exactly that size still passes;
// 0 means no limit.
DialOptions ReadLimit(std::size_t n) {
  DialOptions o;
  o.read_limit = n;
  return o;
}
DialOptions Auth(std::string a) {
  DialOptions o;
  o.authorization = std::move(a);
  return o;
}
DialOptions Timeout(std::chrono::nanoseconds t) {
  DialOptions o;
  o.timeout = t;
  return o;
}

// Takes the connection and the text by value so that both live in the coroutine frame:
// asio::buffer only points at the string, which must stay in place until Write has finished.
asio::awaitable<base::Error> Send(WsConnPtr c, MsgKind k, std::string data) {
  co_return co_await c->Write(k, asio::buffer(data));
}

// The outcome of one read. The kind means something only while err is empty, since a failed read
// leaves it at its default.
struct Msg {
  base::Error err;
  MsgKind kind = MsgKind::binary;
  std::string data;
};

// The default limit is 1 MiB (1 << 20 bytes), well above the 64 KiB messages that the tests read
// whole.
asio::awaitable<Msg> Recv(WsConnPtr c, std::size_t limit = 1 << 20) {
  Msg m;
  auto r = co_await c->Read(m.data, limit);
  if (r)
    m.kind = *r;
  else
    m.err = r.error();
  co_return m;
}

// A read running in the background, as the control loop keeps one.
std::future<Msg> RecvLater(WsConnPtr c) { return asio::co_spawn(IoContext(), Recv(c), asio::use_future); }

// Collects a background read, once per future since get() empties it. After 10 s without a result
// it aborts the process, because going on to get() would block the test run forever.
Msg Wait(std::future<Msg>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "read did not end";
    std::abort();
  }
  return f.get();
}

// Only an address with a port in range skips the lookup; anything else is
// left to the resolver.
TEST(WsConn, LiteralEndpointTakesOnlyAddressesAndPortsInRange) {
  struct Case {
    std::string host, port;
    bool literal;
    // Compared only for rows that are literal, so the others can leave it out.
    std::uint16_t want = 0;
  } cases[] = {
      {"127.0.0.1", "8080", true, 8080}, {"::1", "65535", true, 65535}, {"127.0.0.1", "65536", false},
      {"127.0.0.1", "99999", false},     {"127.0.0.1", "http", false},  {"127.0.0.1", "", false},
      {"127.0.0.1", "-1", false},        {"localhost", "80", false},    {"[::1]", "80", false},
  };
  for (const auto& c : cases) {
    auto ep = literalEndpoint(c.host, c.port);
    ASSERT_EQ(ep.has_value(), c.literal) << c.host << " " << c.port;
    // Rows that must not parse reach this point with an empty result, which cannot be
    // dereferenced.
    if (ep) {
      EXPECT_EQ(ep->port(), c.want) << c.host;
    }
  }
}

TEST(WsConn, MessagesTravelBothWaysWhole) {
  WsListener l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);

  // The length is given because the data holds a zero byte; without it the string would end after
  // "a".
  const std::string bin("a\0b\xff", 4);
  // The empty message comes last and must still arrive as a message of its own, with its kind and
  // no data.
  for (auto [kind, data] : {std::pair{MsgKind::text, std::string("hello")}, std::pair{MsgKind::binary, bin},
                            std::pair{MsgKind::binary, std::string()}}) {
    ASSERT_FALSE(Await(Send(c, kind, data)));
    Msg m = Await(Recv(s));
    ASSERT_FALSE(m.err) << m.err.Message();
    EXPECT_EQ(m.kind, kind);
    EXPECT_EQ(m.data, data);
  }

  // A large message read in parts: the parts add up and only the last one
  // ends the message.
  std::string big(100000, '\0');
  // Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, 256 bytes in a row all
  // differ, which exposes swapped or shifted bytes within a part.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Both writes finish before the client starts to read, so the sizes here count on the socket
  // buffers taking them in; a much larger message would need a read running alongside.
  ASSERT_FALSE(Await(Send(s, MsgKind::binary, big)));
  // Waits behind the large message to show that a part read stops at the end of its message
  // instead of running on into the next.
  ASSERT_FALSE(Await(Send(s, MsgKind::text, "t")));
  std::string got;
  bool done = false;
  // With full buffers 100000 bytes take 25 parts (24 * 4096 = 98304). The bound leaves room for
  // much smaller parts and still ends the loop if done never comes.
  for (int i = 0; i < 1000 && !done; ++i) {
    char buf[4096];
    auto part = Await(c->ReadSome(asio::buffer(buf)));
    ASSERT_TRUE(part.ok()) << part.error().Message();
    EXPECT_EQ(part->kind, MsgKind::binary);
    got.append(buf, part->n);
    done = part->done;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(got, big);
  char buf[16];
  auto part = Await(c->ReadSome(asio::buffer(buf)));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->kind, MsgKind::text);
  EXPECT_TRUE(part->done);
  EXPECT_EQ(std::string(buf, part->n), "t");
}

TEST(WsConn, ConcurrentWritersAreSentOneAtATime) {
  WsListener l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  // Each writer sends 64 KiB of its own letter, 'a' to 'p', so the content of a message tells who
  // wrote it.
  constexpr int writers = 16;
  std::vector<std::future<base::Error>> done;
  for (int i = 0; i < writers; ++i) {
    // All writers are started before anything is read. Together they send 1 MiB, so writes can
    // overlap and have to queue for their turn.
    done.push_back(
        asio::co_spawn(IoContext(), Send(c, MsgKind::binary, std::string(65536, char('a' + i))), asio::use_future));
  }
  std::set<char> seen;
  for (int i = 0; i < writers; ++i) {
    Msg m = Await(Recv(s));
    ASSERT_FALSE(m.err) << m.err.Message();
    ASSERT_EQ(m.data.size(), 65536u);
    // A whole message repeats its first byte throughout; any other letter in it means that two
    // writes were interleaved.
    EXPECT_EQ(m.data.find_first_not_of(m.data[0]), std::string::npos) << "message " << i << " is mixed";
    seen.insert(m.data[0]);
  }
  // The order of arrival is left open. A message that came twice would take the place of another
  // one and leave the set below 16.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers));
  for (auto& f : done) EXPECT_FALSE(f.get());
}

TEST(WsConn, PingWaitsForThePong) {
  WsListener l;
  {
    // The peer reads, so it answers; our own read sees the pong.
    auto [c, s] = Connect(l);
    ASSERT_TRUE(c && s);
    auto peer = RecvLater(s);
    auto own = RecvLater(c);
    EXPECT_FALSE(Await(c->Ping(5s)));
    // No message will ever end these two reads, so both sides are dropped and the futures
    // collected before the next connection is made.
    c->DropAsync();
    s->DropAsync();
    Wait(peer);
    Wait(own);
  }
  {
    // A peer that never reads never answers.
    auto [c, s] = Connect(l);
    ASSERT_TRUE(c && s);
    auto own = RecvLater(c);
    auto start = std::chrono::steady_clock::now();
    base::Error err = Await(c->Ping(300ms));
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.Message();
    // The lower bound shows that the ping waited out its timeout and did not fail early with the
    // same error.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    c->DropAsync();
    Wait(own);
  }
}

// A Ping that loses a race ends with it (instead of waiting out its own
// timeout) and leaves the connection as it was: messages and later pings
// go through, and the pong that comes late finds no waiter of the old one.
asio::awaitable<std::size_t> PingRacedWithTimer(WsConnPtr c, std::chrono::milliseconds t) {
  using namespace asio::experimental::awaitable_operators;
  // Runs on the executor of whoever awaits this coroutine, so the caller decides whether the race
  // is on the connection's strand or elsewhere.
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // The index is 0 if the ping ends first and 1 if the timer does. The operator cancels the loser
  // and waits for it to end, so a ping that ignored the cancellation would hold up the result for
  // its full 30 s.
  auto r = co_await (c->Ping(30s) || timer.async_wait(asio::use_awaitable));
  co_return r.index();
}

TEST(WsConn, CancelledPingLeavesTheConnectionUsable) {
  WsListener l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  auto own = RecvLater(c);
  // The peer does not read yet, so the ping is not answered. Raced from
  // another executor (the Ping hops onto the connection's strand) and from
  // the strand itself.
  for (bool onStrand : {false, true}) {
    // The timer fires after 50 ms and the ping's own timeout is 30 s, so the 10 s bound below
    // tells a cancelled ping from one that ran out, with room for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    std::size_t winner =
        onStrand ? RunOn(c->executor(), PingRacedWithTimer(c, 50ms), 20s) : Await(PingRacedWithTimer(c, 50ms), 20s);
    EXPECT_EQ(winner, 1u) << "the timer wins";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the ping waited for its own timeout";
  }
  auto peer = RecvLater(s);  // answers both pings now, and reads a message
  EXPECT_FALSE(Await(Send(c, MsgKind::text, "still here")));
  Msg got = Wait(peer);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, "still here");
  // The earlier read ended with its message. Without a new one the peer would not answer the third
  // ping.
  auto answering = RecvLater(s);
  EXPECT_FALSE(Await(c->Ping(5s)));
  c->DropAsync();
  s->DropAsync();
  Wait(own);
  Wait(answering);
}

TEST(WsConn, CloseHandshakeCarriesCodeAndReason) {
  // The text is the whole error message the other side reports; an empty reason also leaves out
  // the colon before it.
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string text;
  };
  for (const Case& tc :
       {Case{1001, "ping timeout", "websocket: close 1001: ping timeout"}, Case{1000, "", "websocket: close 1000"}}) {
    WsListener l;
    auto [c, s] = Connect(l);
    ASSERT_TRUE(c && s);
    // Both reads must be running before the close: the client's takes in the close frame and
    // answers it, and the server's shows what the closing side's reader gets to see.
    auto reader = RecvLater(c);
    auto peer = RecvLater(s);
    EXPECT_FALSE(Await(s->Close(tc.code, tc.reason)));

    Msg m = Wait(reader);
    const CloseError* ce = m.err.As<CloseError>();
    ASSERT_NE(ce, nullptr) << m.err.Message();
    EXPECT_EQ(ce->code, tc.code);
    EXPECT_EQ(ce->reason, tc.reason);
    EXPECT_EQ(m.err.Message(), tc.text);
    // The end sticks, for reads and writes alike.
    EXPECT_NE(Await(Recv(c)).err.As<CloseError>(), nullptr);
    EXPECT_TRUE(Await(Send(c, MsgKind::text, "late")));
    // The closing side's own read ends as a closed connection that says
    // what was sent.
    Msg pm = Wait(peer);
    EXPECT_TRUE(pm.err.Is(base::ErrClosedConn)) << pm.err.Message();
    EXPECT_EQ(pm.err.Message(),
              "websocket: sent close " + std::to_string(tc.code) + (tc.reason.empty() ? "" : ": " + tc.reason));
    // A side that has begun its close handshake refuses a second one, whatever the new code.
    EXPECT_TRUE(Await(s->Close(1000, "")).Is(base::ErrClosedConn));
  }
}

TEST(WsConn, CloseToASilentPeerSendsTheFrameAndDropsSoon) {
  WsListener l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  // The server reads nothing until the client is done, so nothing answers
  // the close: an ordinary Close would wait for its bound of 10 s.
  auto reader = RecvLater(c);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Await(c->CloseSilentPeer(1001, "ping timeout")));
  Msg m = Wait(reader);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(m.err.Is(base::ErrClosedConn)) << m.err.Message();
  EXPECT_EQ(m.err.Message(), "websocket: sent close 1001: ping timeout");
  // The silent close gives its frame 1 s to go out, against 10 s for a full handshake; 4 s lies
  // between the two, with slack for a slow run.
  EXPECT_LT(took, 4s) << "dropped without waiting for the peer";
  EXPECT_TRUE(Await(c->Close(1000, "")).Is(base::ErrClosedConn));
  // The frame went out before the drop.
  Msg pm = Await(Recv(s));
  // The frame was left waiting in the server's socket, so a read begun after the client's drop
  // still finds it ahead of the end of the connection.
  const CloseError* ce = pm.err.As<CloseError>();
  ASSERT_NE(ce, nullptr) << pm.err.Message();
  EXPECT_EQ(ce->code, 1001);
  EXPECT_EQ(ce->reason, "ping timeout");
}

TEST(WsConn, MessageOverTheLimitFailsWith1009) {
  WsListener l;
  {
    auto [c, s] = Connect(l, ReadLimit(1024));
    ASSERT_TRUE(c && s);
    // Keeps the server reading, so that it receives the close frame the client sends for the
    // oversized message.
    auto peer = RecvLater(s);
    // Exactly at the limit, which must pass; the message after it is one byte over and must fail,
    // as the connection compares with "greater than".
    ASSERT_FALSE(Await(Send(s, MsgKind::binary, Bytes(1024))));
    EXPECT_FALSE(Await(Recv(c)).err);
    ASSERT_FALSE(Await(Send(s, MsgKind::binary, Bytes(1025))));
    Msg m = Await(Recv(c));
    EXPECT_TRUE(m.err.Is(ErrMessageTooBig)) << m.err.Message();
    Msg pm = Wait(peer);
    ASSERT_NE(pm.err.As<CloseError>(), nullptr) << pm.err.Message();
    EXPECT_EQ(pm.err.As<CloseError>()->code, 1009);
  }
  {
    // A read's own limit is below the connection's.
    auto [c, s] = Connect(l, ReadLimit(1024));
    ASSERT_TRUE(c && s);
    // 17 bytes are far below the connection's 1024 but one more than the 16 this read allows.
    ASSERT_FALSE(Await(Send(s, MsgKind::text, Bytes(17))));
    EXPECT_TRUE(Await(Recv(c, 16)).err.Is(ErrMessageTooBig));
  }
}

TEST(WsConn, DropEndsPendingOperations) {
  WsListener l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  // The server's read is started before the drop, so it is pending when the connection breaks.
  auto peer = RecvLater(s);
  auto reader = RecvLater(c);
  c->DropAsync();
  Msg m = Wait(reader);
  EXPECT_TRUE(m.err.Is(base::ErrClosedConn)) << m.err.Message();
  c->DropAsync();  // again: nothing happens
  EXPECT_TRUE(Await(Send(c, MsgKind::text, "x")).Is(base::ErrClosedConn));
  EXPECT_TRUE(Await(c->Ping(1s)).Is(base::ErrClosedConn));
  // The peer sees a broken connection, not a close handshake.
  Msg pm = Wait(peer);
  EXPECT_TRUE(pm.err);
  // A CloseError would mean that a close frame had arrived; a drop sends none.
  EXPECT_EQ(pm.err.As<CloseError>(), nullptr);
}

TEST(WsConn, RefusedUpgradeReportsTheResponse) {
  WsListener l([](const UpgradeRequest& req) {
    UpgradeAnswer a;
    // The name is asked for in lower case here and as "Authorization" further down, so the lookup
    // has to ignore case.
    if (req.Header("authorization") != "Bearer good") {
      a.status = 401;
      a.body = "  bad token\n";
      a.headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    }
    return a;
  });
  auto r = Await(DialWsConn(LoopbackTarget(l.port(), "/v1/a?b=1"), Auth("Bearer bad")));
  ASSERT_FALSE(r.ok());
  const auto* ref = r.error().As<UpgradeRefused>();
  ASSERT_NE(ref, nullptr) << r.error().Message();
  EXPECT_EQ(ref->status, 401u);
  EXPECT_EQ(ref->status_text, "401 Unauthorized");
  // The spaces and the newline around the text must survive: the body is reported as received, not
  // trimmed.
  EXPECT_EQ(ref->body, "  bad token\n");
  EXPECT_EQ(ref->date, "Sun, 06 Nov 1994 08:49:37 GMT");

  auto ok = Await(DialWsConn(LoopbackTarget(l.port(), "/v1/a?b=1"), Auth("Bearer good")));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto reqs = l.Requests();
  // The refused request is recorded too, which puts the accepted one at index 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/a?b=1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer good");
  EXPECT_EQ(reqs[1].Header("Sec-WebSocket-Extensions"), "");
  EXPECT_EQ(reqs[1].Header("Sec-WebSocket-Protocol"), "");
}

TEST(WsConn, RefusalWithAHugeBodyKeepsItsStart) {
  // A server that answers the upgrade with 401 and then 16 MiB of body, in
  // each way a body can be framed; the dial keeps the status, the Date and
  // the start of the body, and reads no further.
  const std::string start = "unauthorized: clock skew ";
  // 64 KiB is 0x10000, which must agree with the size line "10000" written before each chunk
  // below; 256 such pieces make up the 16777216 bytes of the Content-Length case.
  std::string chunk(64 * 1024, 'x');
  struct Case {
    std::string name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"length", "Content-Length: 16777216\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n"},
      {"until close", "Connection: close\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This context is never run, as the server thread uses only blocking calls. The acceptor
    // listens before the thread starts, so the dial can connect even if the thread has not reached
    // accept yet.
    asio::io_context server_ioc;
    asio::ip::tcp::acceptor acc(server_ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const bool chunked = c.header.find("chunked") != std::string::npos;
    std::thread server([&] {
      // The dial stops reading early, so a later write is expected to fail; the error then ends
      // the loop and the thread without counting as a test failure.
      boost::system::error_code ec;
      asio::ip::tcp::socket s(server_ioc);
      acc.accept(s, ec);
      if (ec) return;
      std::string req;
      char b[1024];
      while (req.find("\r\n\r\n") == std::string::npos && !ec) req.append(b, s.read_some(asio::buffer(b), ec));
      std::string head = "HTTP/1.1 401 Unauthorized\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + c.header + "\r\n";
      asio::write(s, asio::buffer(head), ec);
      for (std::size_t sent = 0; sent < (16u << 20) && !ec; sent += chunk.size()) {
        // The first piece swaps its first 25 bytes for the recognisable start and stays 65536
        // bytes long, so that the length and chunk sizes remain true.
        std::string piece = sent == 0 ? start + chunk.substr(start.size()) : chunk;
        if (chunked) piece = "10000\r\n" + piece + "\r\n";
        asio::write(s, asio::buffer(piece), ec);
      }
      if (chunked && !ec) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
    });
    auto r = Await(
        DialWsConn(LoopbackTarget(acc.local_endpoint().port(), "/v1/agent/x"), Timeout(20s)));
    // Comes before the assertions, since a fatal one returns from the test and destroying a thread
    // that is still joinable ends the process.
    server.join();
    ASSERT_FALSE(r.ok());
    const auto* ref = r.error().As<UpgradeRefused>();
    ASSERT_NE(ref, nullptr) << r.error().Message();
    EXPECT_EQ(ref->status, 401u);
    EXPECT_EQ(ref->status_text, "401 Unauthorized");
    EXPECT_EQ(ref->date, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same text is expected for every framing, so chunk size lines must not leak into the
    // body. The string built here has 65561 bytes, which bounds how large bodyLimit may grow for
    // this comparison.
    EXPECT_EQ(ref->body, (start + chunk).substr(0, UpgradeRefused::bodyLimit));
  }
}

TEST(WsConn, DialEndsWhenCancelledOrTimedOut) {
  // A listener that never accepts: TCP connects, the upgrade never answers.
  asio::ip::tcp::acceptor silent(IoContext(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = silent.local_endpoint().port();
  {
    auto dial = testing::StartCancellable(DialWsConn(LoopbackTarget(port, "/"), {}));
    // Cancelled once the dial waits for the upgrade's answer (a cancel
    // that comes first ends it as well).
    std::this_thread::sleep_for(100ms);
    dial.Cancel();
    auto r = testing::Wait(dial.result, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  }
  {
    // The dial's own timeout must end it, and with a different error than the cancellation above,
    // so callers can tell the two apart.
    auto r = Await(DialWsConn(LoopbackTarget(port, "/"), Timeout(200ms)), 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  }
}

// ---- wss ----

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for the DNS name "localhost".
TestCert MakeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until an hour from now, in seconds, so that small clock differences do
  // not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate its own root.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The name entry covers "localhost" but no IP address, which the secure dial test relies on. The
  // CA flag lets the certificate act as a trust root.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // The certificate stores a copy, at the end of its list because of the -1, so the extension is
    // freed here as well.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above; a field changed after this would make it invalid.
  X509_sign(x, key, EVP_sha256());
  // Runs one of the PEM writers into a memory buffer. The data pointer belongs to that buffer, so
  // the text is copied before the buffer is freed.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, n);
    BIO_free(b);
    return s;
  };
  TestCert tc{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
              pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return tc;
}

// Terminates TLS on 127.0.0.1 and passes the bytes on to a plain port. The
// accept loop and every connection own the proxy's state; the destructor
// waits until the loop has ended, so no coroutine outlives the acceptor's
// strand or the TLS context it uses.
class TLSProxy {
 public:
  // The certificate and key are loaded before the accept loop starts. The completion handler holds
  // the state and fulfils loop_done even if the loop ends by an exception, so the destructor
  // cannot wait in vain.
  TLSProxy(const TestCert& cert, unsigned short to) : st_(std::make_shared<State>()) {
    st_->to = to;
    st_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    st_->ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    port_ = st_->acc.local_endpoint().port();
    asio::co_spawn(st_->acc.get_executor(), Loop(st_), [st = st_](std::exception_ptr) { st->loop_done.set_value(); });
  }
  // Closes the acceptor on its own strand, where the loop uses it; the pending accept then fails,
  // the loop returns and the wait ends. It blocks its thread until then. Connections still copying
  // are not waited for, as they hold what they need.
  ~TLSProxy() {
    auto st = st_;
    asio::post(st->acc.get_executor(), [st] {
      boost::system::error_code ignored;
      st->acc.close(ignored);
    });
    st->loop_done.get_future().wait();
  }
  unsigned short port() const { return port_; }
  // The key exchange group of the latest handshake (an OpenSSL NID).
  int lastGroup() const { return st_->group.load(); }

 private:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  struct State {
    unsigned short to = 0;
    // Atomic because connections store it from their strands while the test thread reads it.
    std::atomic<int> group{0};
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acc{asio::make_strand(IoContext()),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::promise<void> loop_done;
  };
  template <class From, class To>
  static asio::awaitable<void> Copy(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    char buf[16384];
    // One pass moves at most 16 KiB one way. The as_tuple form returns errors, the end of the
    // stream included, as values, so they leave the loop instead of throwing past the closes
    // below.
    for (int i = 0; i < 100000; ++i) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closing both sockets also fails the pending read of the copy running the other way, so the
    // two directions end together.
    from->lowest_layer().close(ignored);
    to->lowest_layer().close(ignored);
  }
  static asio::awaitable<void> Serve(std::shared_ptr<State> st, asio::ip::tcp::socket sock) {
    auto tls = std::make_shared<Tls>(std::move(sock), st->ctx);
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate ends here, before the plain port is dialled, so the
    // listener gets no connection for it.
    if (ec) co_return;
    // Stored before any bytes are passed on, so the value is in place by the time a dial through
    // the proxy can succeed.
    st->group.store(SSL_get_negotiated_group(tls->native_handle()));
    // Shares the TLS stream's strand, which keeps the two copy directions from using that stream
    // at the same time.
    auto plain = std::make_shared<asio::ip::tcp::socket>(tls->get_executor());
    auto [cec] = co_await plain->async_connect({asio::ip::make_address("127.0.0.1"), st->to},
                                               asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    asio::co_spawn(tls->get_executor(), Copy(plain, tls), asio::detached);
    co_await Copy(tls, plain);
  }
  static asio::awaitable<void> Loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] =
          co_await st->acc.async_accept(asio::make_strand(IoContext()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Taken before the call because the order in which arguments are evaluated is not fixed, and
      // the socket is moved away in the same call.
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(st, std::move(sock)), asio::detached);
    }
  }
  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

TEST(WsConn, SecureDialVerifiesTheServer) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's files.
  auto dir = std::filesystem::temp_directory_path() / ("kestrun-wss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TestCert server = MakeCert();
  // Same names as the server's certificate but a fresh key, so a dial that trusts this one must
  // fail on the signature, not on the name.
  TestCert other = MakeCert();
  auto write = [&](const char* file, const std::string& text) {
    std::FILE* f = std::fopen((dir / file).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return (dir / file).string();
  };
  std::string trusted = write("trusted.pem", server.cert_pem);
  std::string untrusted = write("other.pem", other.cert_pem);

  WsListener l;
  TLSProxy proxy(server, l.port());
  // The host is set apart from the port so that the same proxy can be dialled by a name its
  // certificate covers and by one it does not.
  auto target = [&](std::string host) {
    DialTarget t = LoopbackTarget(proxy.port(), "/");
    t.tls = true;
    t.host = host;
    t.host_header = host + ":" + t.port;
    return t;
  };
  struct Case {
    std::string roots;  // the dial's trust file; "": the system's roots
    std::string host;
    bool ok;
  };
  for (const Case& tc : {Case{trusted, "localhost", true}, Case{untrusted, "localhost", false},
                         Case{trusted, "127.0.0.1", false}, Case{"", "localhost", false}}) {
    DialOptions o;
    o.trust_file = tc.roots;
    auto r = Await(DialWsConn(target(tc.host), std::move(o)));
    EXPECT_EQ(r.ok(), tc.ok) << tc.roots << " " << tc.host << " " << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) {
      // The dial must fail because of the certificate; a refused connection or a failed lookup
      // would not count.
      EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();
      continue;
    }
    // Reached only after a successful dial, since a refused one leaves the listener with no
    // connection to hand out.
    auto s = l.Next();
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(Await(Send(*r, MsgKind::text, "over tls")));
    EXPECT_EQ(Await(Recv(s)).data, "over tls");
    // The dial offers X25519 first whatever the system's OpenSSL
    // configuration prefers (some put P-384 first, ten times slower).
    EXPECT_EQ(proxy.lastGroup(), NID_X25519) << OBJ_nid2sn(proxy.lastGroup());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrun::transport
