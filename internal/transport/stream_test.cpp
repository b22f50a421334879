/*
 * Runs Stream against a connected WebSocket pair: the Stream wraps the client end, and a peer
 * coroutine on the server end's executor plays the other side through raw WebSocket messages. The
 * tests cover how reads treat each kind of message and close, how Finish ends a connection, and
 * what Abort does to a waiting read. The peer is started before the Stream is driven, as both must
 * progress together, and its result is collected afterwards.
 */
#include "transport/stream.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "testing/stream.hpp"

namespace kestrun::transport {
namespace {

using namespace kestrun::testing;

struct Msg {
  MsgKind kind;
  std::string data;
};
Msg Bin(std::string s) { return {MsgKind::binary, std::move(s)}; }
Msg Text(std::string s) { return {MsgKind::text, std::move(s)}; }

// The peer's side: sends the messages, then closes with `closeCode` (0:
// leaves the connection open).
asio::awaitable<base::Error> sendAll(WsConnPtr ws, std::vector<Msg> msgs, std::uint16_t closeCode) {
  // `msgs` is taken by value, so it lives in the coroutine frame and the buffers stay valid across
  // each await.
  for (const auto& m : msgs) {
    base::Error e = co_await ws->Write(m.kind, asio::buffer(m.data));
    if (e) co_return e;
  }
  if (closeCode != 0) co_return co_await ws->Close(closeCode, "");
  co_return base::Error{};
}

TEST(StreamTest, ReadRules) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::uint16_t closeCode;
    std::string want;
    bool wantEOF;
  };
  const std::string eof(eofMessage);
  // The limit is inclusive: if every part fills the 3-byte buffer, 1365 parts make 4095 bytes, one
  // more byte makes 4096 and passes, while 5000 bytes fail at 4095 + 3 = 4098. "zz" and the last
  // "c" follow a marker, so they must not show up in `want`.
  const std::vector<Case> cases = {
      {"messages join and the eof marker ends the data", {Bin("ab"), Bin("cd"), Text(eof), Bin("zz")}, 0, "abcd", true},
      {"other text is skipped",
       {Bin("ab"), Text(R"({"type":"ready"})"), Text("hello"), Bin(""), Bin("cd"), Text(eof)},
       0,
       "abcd",
       true},
      {"keys match in any case, the type only exactly",
       {Bin("a"), Text(R"({"type":"EOF"})"), Bin("b"), Text(R"({"TYPE":"eof"})"), Bin("c")},
       0,
       "ab",
       true},
      {"a text of 4096 bytes is still read", {Text(std::string(4096, 'x')), Bin("ok"), Text(eof)}, 0, "ok", true},
      {"a text over 4096 bytes fails", {Bin("ab"), Text(std::string(5000, 'x')), Bin("cd")}, 0, "ab", false},
      {"close 1000 ends the data", {Bin("ab")}, 1000, "ab", true},
      {"close 1001 is an error", {Bin("ab")}, 1001, "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPair ws = MakeWsPair();
    Stream s(ws.client);
    auto peer = Start(ws.server->executor(), sendAll(ws.server, c.msgs, c.closeCode));
    // A tiny buffer splits data and text messages across reads.
    auto [got, err] = RunOn(s.get_executor(), ReadAll(s, 3));
    EXPECT_EQ(got, c.want);
    // ReadAll hands back the end of data as an error too, so one is expected in every case.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Is(base::ErrEOF), c.wantEOF) << err.Message();
    if (c.closeCode == 1001) {
      const auto* ce = err.As<CloseError>();
      ASSERT_NE(ce, nullptr) << err.Message();
      EXPECT_EQ(ce->code, 1001);
    }
    // Only the oversized text case expects an error while the peer leaves the connection open.
    if (!c.wantEOF && c.closeCode == 0) {
      EXPECT_TRUE(err.Is(ErrTextTooLong)) << err.Message();
    }
    // The end sticks: later reads report it again at once.
    auto again = RunOn(s.get_executor(), ReadAll(s, 3));
    EXPECT_EQ(again.first, "");
    EXPECT_EQ(again.second.Is(base::ErrEOF), c.wantEOF);
    // The peer may still be waiting on its connection; dropping both ends lets its coroutine
    // finish, so Wait can return. Its result is ignored, since the reader may have stopped early.
    ws.server->DropAsync();
    ws.client->DropAsync();
    Wait(peer);
  }
}

// The peer of a finishing stream: reads the eof marker, then, unless it
// stays silent, waits `pause`, sends late data and ends its side; reports
// how the connection ended for it and when.
struct PeerEnd {
  base::Error err;
  std::chrono::steady_clock::time_point at;
};

asio::awaitable<PeerEnd> finishPeer(WsConnPtr ws, bool answer, std::chrono::milliseconds pause) {
  std::string msg;
  auto k = co_await ws->Read(msg, 4096);
  if (!k.ok()) co_return PeerEnd{k.error(), std::chrono::steady_clock::now()};
  // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which a coroutine
  // can't contain.
  EXPECT_EQ(msg, eofMessage);
  if (answer) {
    asio::steady_timer t(ws->executor(), pause);
    co_await t.async_wait(asio::use_awaitable);
    {
      // Finish has ended only its own direction, so this write must still succeed; Finish discards
      // the bytes and reads on to the marker.
      base::Error e_ = co_await ws->Write(MsgKind::binary, asio::buffer("late", 4));
      EXPECT_FALSE(e_) << e_.Message();
    }
    {
      base::Error e_ = co_await ws->Write(MsgKind::text, asio::buffer(eofMessage.data(), eofMessage.size()));
      EXPECT_FALSE(e_) << e_.Message();
    }
  }
  // A normal close arrives here as a CloseError with code 1000. A silent peer waits here until the
  // drop.
  auto end = co_await ws->Read(msg, 4096);
  co_return PeerEnd{end.ok() ? base::NewError("test: unexpected message") : end.error(),
                    std::chrono::steady_clock::now()};
}

// Finish waits for the peer: one that answers within the timeout, even
// after a pause, gets the normal close; a silent one is dropped, and not
// before the timeout has passed.
TEST(StreamTest, Finish) {
  struct Case {
    const char* name;
    bool peerAnswers;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds timeout;
    bool wantNormalClose;
  };
  for (const Case c : {Case{"a peer that ends its side gets a normal close", true, 0ms, 30000ms, true},
                       Case{"a peer that answers after a pause still does", true, 300ms, 30000ms, true},
                       Case{"a silent peer is dropped after the timeout", false, 0ms, 500ms, false}}) {
    SCOPED_TRACE(c.name);
    WsPair ws = MakeWsPair();
    Stream s(ws.client);
    auto peer = Start(ws.server->executor(), finishPeer(ws.server, c.peerAnswers, c.pause));
    // Taken before Finish starts its timer, so a drop at the timeout can't measure as less than
    // 500 ms.
    const auto started = std::chrono::steady_clock::now();
    // Finish returns nothing, so its outcome is judged by what the peer saw.
    RunOn(s.get_executor(), s.Finish(c.timeout));
    PeerEnd end = Wait(peer);
    const auto* ce = end.err.As<CloseError>();
    EXPECT_EQ(ce != nullptr && ce->code == 1000, c.wantNormalClose) << end.err.Message();
    if (!c.wantNormalClose) {
      EXPECT_GE(end.at - started, c.timeout) << "dropped before the timeout";
    }
  }
}

TEST(StreamTest, AbortFromAnotherThreadBreaksTheConnection) {
  WsPair ws = MakeWsPair();
  Stream s(ws.client);
  auto reader = Start(s.get_executor(), ReadAll(s, 64));
  // The connection is a parameter, not a capture: the temporary lambda is gone before the
  // coroutine ends, but parameters are kept in its frame.
  auto peer = Start(ws.server->executor(), [](WsConnPtr w) -> asio::awaitable<base::Error> {
    std::string msg;
    auto k = co_await w->Read(msg, 4096);
    co_return k.ok() ? base::Error{} : k.error();
  }(ws.server));
  // The peer sends nothing, so only this call can end the pending read.
  s.Abort();
  auto [got, err] = Wait(reader);
  EXPECT_TRUE(err);
  // A drop must not pass for a clean end, or cut-off data would look complete.
  EXPECT_FALSE(err.Is(base::ErrEOF)) << err.Message();
  EXPECT_TRUE(Wait(peer)) << "the peer should see the connection drop";
}

}  // namespace
}  // namespace kestrun::transport
