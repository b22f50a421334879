/*
 * Starts real relays on loopback ports and plays both agent and client against them, over TCP and
 * TLS. Harness owns one io_context with one I/O thread; the test body keeps its own thread and
 * hands coroutines over one at a time. The usual path is StartRelay, then Online for an agent's
 * control connection, then Join, which reads the session ID from that connection, then PassAll for
 * traffic. Raw and RawConn send bytes that a WebSocket library would refuse to form. Socket errors
 * come back as values, so each test decides which ones it expects.
 */
#include "relay/relay.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "identity/identity.hpp"
#include "testing/await.hpp"
#include "testing/relay_auth.hpp"

namespace kestrun::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using namespace asio::experimental::awaitable_operators;

// Makes an awaited operation return its error code in a tuple where plain use_awaitable would
// throw, hence the structured bindings at the calls below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The refusal cases use "tok-3" and the prefix "tok-", so neither may be added here.
const std::vector<std::string> kTokens = {"tok-1", "tok-2"};

// A message as one end saw it; `ec` set when the read failed.
struct Msg {
  beast::error_code ec;
  bool text = false;
  std::string data;
  std::uint16_t code = 0;  // the peer's close frame, when ec is closed
  std::string reason;
};

template <class Next>
struct Dialed {
  // The first step that failed: TCP connect, TLS handshake or WebSocket upgrade.
  beast::error_code ec;
  http::response<http::string_body> res;  // the relay's answer to the upgrade
  // Null unless the upgrade succeeded.
  std::shared_ptr<websocket::stream<Next>> ws;
};

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

// Runs the test's client side: one I/O thread, every step awaited with a
// bound, every socket operation with its own timeout.
class Harness {
 public:
  // The work guard keeps run() from returning while no operation is pending, which is the state
  // between two Await calls.
  Harness() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {
    // The relay's test certificate is self-signed, so a client that verified it would fail the TLS
    // handshake.
    client_tls_.set_verify_mode(asio::ssl::verify_none);
  }
  // stop() makes run() return even with operations still pending, and the join has to come before
  // the members go: destroying a std::thread that is still joinable ends the process.
  ~Harness() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  template <class T>
  T Await(asio::awaitable<T> aw) {
    // Blocks the calling thread while the coroutine runs on the I/O thread, so it must not be
    // called from a coroutine on that thread. The 30 s lie well above the 3 to 5 s the socket
    // operations allow themselves; a silent peer therefore shows as the operation's own error
    // first.
    return kestrun::testing::RunOn(ioc_.get_executor(), std::move(aw), 30s);
  }

  template <class Next>
  asio::awaitable<Dialed<Next>> Dial(std::uint16_t port, std::string path, std::string auth) {
    // The strings are taken by value because an awaitable starts only when it is awaited; the
    // copies in the coroutine's frame live as long as it does.
    Dialed<Next> d;
    auto ws = MakeWs<Next>();
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    // One deadline for the TCP connect and, with Tls, the TLS handshake together.
    tcp_layer.expires_after(5s);
    auto [cec] = co_await tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  use_tuple);
    if (cec) {
      d.ec = cec;
      co_return d;
    }
    if constexpr (std::is_same_v<Next, Tls>) {
      auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) {
        d.ec = hec;
        co_return d;
      }
    }
    // From here the WebSocket stream keeps its own timeouts; the TCP deadline left running would
    // still cut the connection 5 s after the dial began.
    tcp_layer.expires_never();
    websocket::stream_base::timeout to;
    to.handshake_timeout = 5s;
    to.idle_timeout = 5s;  // every read fails after 5 s of silence
    to.keep_alive_pings = false;
    ws->set_option(to);
    // An empty `auth` leaves the Authorization header out altogether, which is not the same
    // request as one with an empty value.
    ws->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    // 4 MiB, above the relay's default limit of 1 MiB, so that a 1009 in these tests comes from
    // the relay's limit and not from this one.
    ws->read_message_max(4 << 20);
    auto [ec] = co_await ws->async_handshake(d.res, "127.0.0.1", path, use_tuple);
    d.ec = ec;
    if (!ec) d.ws = ws;
    co_return d;
  }

  template <class WS>
  static asio::awaitable<Msg> Read(WS& ws) {
    // A failed read is reported in `ec`. Code and reason are filled in only when the peer sent a
    // close frame; after a dropped connection they stay 0 and empty, which is how tests tell the
    // two endings apart.
    Msg m;
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    m.ec = ec;
    m.text = ws.got_text();
    m.data = beast::buffers_to_string(buf.data());
    if (ec == websocket::error::closed) {
      m.code = ws.reason().code;
      m.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    }
    co_return m;
  }

  template <class WS>
  static asio::awaitable<beast::error_code> Write(WS& ws, bool text, std::string data) {
    // `data` lives in the coroutine's frame, so the buffer handed to async_write stays valid until
    // the write has finished.
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
    co_return ec;
  }

  template <class WS>
  static asio::awaitable<beast::error_code> Close(WS& ws, std::uint16_t code, std::string reason) {
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws.async_close(cr, use_tuple);
    co_return ec;
  }

  // Sends raw bytes on a fresh TCP connection and reads the HTTP answer.
  asio::awaitable<http::response<http::string_body>> Raw(std::uint16_t port, std::string request) {
    http::response<http::string_body> res;
    beast::tcp_stream s(ioc_);
    s.expires_after(5s);
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (cec) co_return res;
    co_await asio::async_write(s, asio::buffer(request), use_tuple);  // a failed write shows in the read
    beast::flat_buffer buf;
    auto [rec, rn] = co_await http::async_read(s, buf, res, use_tuple);
    // Status 0 stands for an answer that did not arrive or did not parse. A Beast response starts
    // out as 200, so without this a failed read would pass for a success.
    if (rec) res.result(0);
    co_return res;
  }

  asio::ssl::context& client_tls() { return client_tls_; }
  asio::io_context& ioc() { return ioc_; }

 private:
  template <class Next>
  std::shared_ptr<websocket::stream<Next>> MakeWs() {
    // The two transports take different constructor arguments, so the choice has to be made at
    // compile time.
    if constexpr (std::is_same_v<Next, Tls>) {
      return std::make_shared<websocket::stream<Next>>(ioc_, client_tls_);
    } else {
      return std::make_shared<websocket::stream<Next>>(ioc_);
    }
  }

  // The order of these members matters: thread_ comes last because its function runs ioc_ from the
  // moment it is constructed, and work_ must already hold ioc_ by then.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  std::thread thread_;
};

std::string AgentPath(const identity::Identity& id) { return "/v1/agent/" + id.ID(); }

std::string Auth(const identity::Identity& id, const std::string& path, Clock::time_point t = Clock::now()) {
  // The signature covers the path and the time, so a header made for one path is refused on
  // another. When signing fails the result is empty, and Dial and Upgrade then send no
  // Authorization header.
  auto v = id.RelayAuth(path, t);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::string();
}

using kestrun::testing::SignedRelayAuth;

identity::IdentityPtr NewIdentity() {
  auto id = identity::Generate();
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return *id;
}

// The session ID of an "open" message, with its mode.
struct Open {
  std::string session;
  // Empty when the message carries no mode, as for a plain connect.
  std::string mode;
};

Open ParseOpen(const Msg& m) {
  Open o;
  EXPECT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.text);
  // Searches the text for the key instead of parsing JSON, which is enough while the values hold
  // no escaped quotes and no space follows the colon. In {"type":"open","session":"ab1"} the key
  // "session" matches at 15, its 11 characters with quotes and colon move `at` to 26, and the next
  // quote at 29 ends the value "ab1". A missing key gives an empty string.
  auto field = [&](const std::string& key) {
    std::string k = "\"" + key + "\":\"";
    auto at = m.data.find(k);
    if (at == std::string::npos) return std::string();
    at += k.size();
    return m.data.substr(at, m.data.find('"', at) - at);
  };
  EXPECT_EQ(field("type"), "open") << m.data;
  o.session = field("session");
  o.mode = field("mode");
  EXPECT_FALSE(o.session.empty()) << m.data;
  return o;
}

// A self-signed certificate and key in a temporary directory.
struct TempCert {
  std::string dir, cert, key;
  TempCert() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay_test.XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the writable
    // buffer of a named string.
    dir = mkdtemp(tmpl.data());
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    auto id = NewIdentity();
    auto c = id->Certificate();
    EXPECT_TRUE(c.ok());
    std::FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, c->cert.get());
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, so the relay can load it
    // without asking for one.
    PEM_write_PrivateKey(f, c->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  // rmdir removes only an empty directory, so both files have to go first.
  ~TempCert() {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dir.c_str());
  }
};

// Holds what the tests share. Relays and streams are locals of a test body and so are destroyed
// before the fixture's members, among them the harness whose io_context the streams use.
class RelayTest : public ::testing::Test {
 protected:
  // A relay for clients of transport Next: wss with a throw-away
  // certificate for Tls. Over TLS a session's two ends stay on the relay's
  // I/O threads that accepted them, two different ones here (connections
  // take the four threads in turn), so messages and ends cross threads.
  template <class Next>
  std::unique_ptr<RelayServer> StartRelayFor(Options o = {}) {
    if constexpr (std::is_same_v<Next, Tls>) {
      // Made on the first TLS relay of a test and kept by the fixture, so the files stay in place
      // while the relay runs.
      if (!cert_) cert_.emplace();
      o.cert_file = cert_->cert;
      o.key_file = cert_->key;
    }
    return StartRelay(std::move(o));
  }
  template <class Next>
  void PassesMessagesAndClosesBothWays(int threads = 0);
  template <class Next>
  void BrokenOrOversizedEndEndsTheOther();
  std::optional<TempCert> cert_;

  std::unique_ptr<RelayServer> StartRelay(Options o = {}) {
    // The address and the tokens are set whatever the caller passed. Port 0 lets the system pick a
    // free port, so test processes running side by side do not collide; tests read the real one
    // from port().
    o.listen = "127.0.0.1:0";
    o.tokens = kTokens;
    // 0 means the caller left it open. Four threads spread connections, while a test that wants
    // one thread passes 1.
    if (o.threads == 0) o.threads = 4;
    if (std::getenv("KESTRUN_TEST_LOG")) o.logf = base::ProcessLogger();
    // Comparing with the default stands in for "not set": a caller asking for 300 ms keeps it,
    // while one asking for exactly 15 s gets 5 s just like one that set nothing.
    if (o.join_timeout == Options{}.join_timeout) o.join_timeout = 5s;
    auto r = RelayServer::Start(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // An agent whose control connection is up.
  template <class Next = Plain>
  std::shared_ptr<websocket::stream<Next>> Online(RelayServer& relay, const identity::Identity& id,
                                                  Clock::time_point t = Clock::now()) {
    // `t` goes only into the signature, so a test can sign for a shifted clock. The result is null
    // when the relay refused the upgrade.
    auto d = h.Await(h.Dial<Next>(relay.port(), AgentPath(id), Auth(id, AgentPath(id), t)));
    EXPECT_FALSE(d.ec) << d.ec.message() << " " << d.res.result_int() << " " << d.res.body();
    return d.ws;
  }

  // A joined session: the client has read "ready" and the agent's session
  // WebSocket is open.
  template <class Next = Plain>
  struct Joined {
    // Both are null when the client was refused, and only `agent` is null when the agent's join
    // failed; callers therefore check the two.
    std::shared_ptr<websocket::stream<Next>> client, agent;
  };
  template <class Next = Plain>
  Joined<Next> Join(RelayServer& relay, const identity::Identity& id, websocket::stream<Next>& control,
                    const std::string& mode = "connect") {
    // Follows the order the relay imposes: the client's upgrade makes it send "open" on the
    // control connection, that message names the session, and the agent then dials the session's
    // path. `control` must have no unread message, since the next one read is taken to be this
    // session's.
    Joined<Next> j;
    auto c = h.Await(h.Dial<Next>(relay.port(), "/v1/" + mode + "/" + id.ID(), "Bearer tok-2"));
    EXPECT_FALSE(c.ec) << c.ec.message() << " " << c.res.result_int() << " " << c.res.body();
    if (c.ec) return j;
    Open o = ParseOpen(h.Await(Harness::Read(control)));
    // Only "pair" is named in the open message; for "connect" the mode is expected to be absent.
    EXPECT_EQ(o.mode, mode == "pair" ? "pair" : "");
    std::string path = AgentPath(id) + "/session/" + o.session;
    auto a = h.Await(h.Dial<Next>(relay.port(), path, Auth(id, path)));
    EXPECT_FALSE(a.ec) << a.ec.message() << " " << a.res.result_int() << " " << a.res.body();
    // Reading "ready" here leaves the client's stream at the first forwarded message, which is
    // what PassAll expects.
    Msg ready = h.Await(Harness::Read(*c.ws));
    EXPECT_FALSE(ready.ec) << ready.ec.message();
    EXPECT_TRUE(ready.text);
    EXPECT_EQ(ready.data, R"({"type":"ready"})");
    j.client = c.ws;
    j.agent = a.ws;
    return j;
  }

  // Sends `msgs` from one end and checks that the other receives each
  // unchanged, in order and with its type.
  template <class WS>
  void PassAll(WS& from, WS& to, const std::vector<std::pair<bool, std::string>>& msgs) {
    // Both coroutines capture by reference. That holds because this function blocks in Await until
    // they have finished.
    auto writes = [&]() -> asio::awaitable<beast::error_code> {
      for (const auto& [text, data] : msgs) {
        if (auto ec = co_await Harness::Write(from, text, data)) co_return ec;
      }
      co_return beast::error_code{};
    };
    auto reads = [&]() -> asio::awaitable<std::vector<Msg>> {
      std::vector<Msg> got;
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        got.push_back(co_await Harness::Read(to));
        // A stream that has failed delivers nothing more. The message with the error is kept, so
        // the size check below can print why fewer arrived.
        if (got.back().ec) break;
      }
      co_return got;
    };
    // The writer runs beside the reader so that large messages cannot stall
    // on full socket buffers.
    auto [wres, got] = h.Await([&]() -> asio::awaitable<std::tuple<beast::error_code, std::vector<Msg>>> {
      // With && both sides must finish. Each reports errors as values, so a failed write does not
      // cancel the reader; that one ends by its own 5 s idle timeout. The closure is a temporary
      // that lives until Await returns, which keeps its captures valid.
      co_return co_await (writes() && reads());
    }());
    EXPECT_FALSE(wres) << wres.message();
    ASSERT_EQ(got.size(), msgs.size()) << (got.empty() ? "" : got.back().ec.message());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_FALSE(got[i].ec) << i << ": " << got[i].ec.message();
      EXPECT_EQ(got[i].text, msgs[i].first) << i;
      // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of up to a megabyte
      // of binary data.
      EXPECT_TRUE(got[i].data == msgs[i].second) << i << ": " << got[i].data.size() << " bytes, want "
                                                 << msgs[i].second.size();
    }
  }

  Harness h;
};

std::string Binary(std::size_t n) {
  std::string s(n, '\0');
  // A fixed pattern, so a failure can be reproduced. The i / 7 term keeps it from repeating every
  // 256 bytes: between byte i and byte i + 256 it grows by 36 or 37, so a lost or doubled block of
  // 256 bytes shows up as a difference.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Covers what a forwarder could get wrong: an empty message, JSON text that resembles a control
// message, a message exactly at the 1048576 byte limit, and binary data with a NUL and a byte that
// is not valid UTF-8. The last string is given its length, 3, because it starts with a NUL and
// would otherwise be taken as empty.
const std::vector<std::pair<bool, std::string>> kMessages = {
    {false, Binary(300)},
    {true, R"({"type":"eof"})"},
    {false, ""},
    {true, "not json at all"},
    {false, Binary(1 << 20)},  // the largest accepted
    {false, std::string("\0\x01\xff", 3)},
};

std::string Upgrade(const std::string& method, const std::string& path, const std::string& auth,
                    const std::string& extra = "") {
  // `extra` has to consist of whole header lines, each with its own CRLF, since the blank line
  // that ends the head follows directly.
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + extra + "\r\n";
}

TEST_F(RelayTest, RefusesBadRequestsWhileAnAgentStaysOnline) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  auto other = NewIdentity();
  // Stays open through the refusals below, so the join at the end shows that none of them
  // disturbed it.
  auto control = Online(*relay, *id);
  ASSERT_TRUE(control);

  const std::string path = AgentPath(*id);
  std::string tampered = Auth(*id, path);
  // Flipping the lowest bit turns a digit into its neighbour, '8' into '9' or '9' into '8', so the
  // header keeps its form. The expected answer is the plain "unauthorized", not the clock-skew
  // one.
  tampered[tampered.find('.') + 5] ^= 1;  // one digit of the signed time
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;  // empty: not checked
  };
  // The failed authentications share one status and body, 401 "unauthorized", whatever was wrong
  // with them. A malformed path is 404 even when the signature was made for that very path. The
  // offline agent comes with a good token, because without one the answer would be 401 and would
  // not tell whether the agent is online.
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", 400, "bad request"},
      {"header too big", "GET " + path + " HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, ""},
      {"no upgrade", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426, ""},
      {"wrong method", Upgrade("POST", path, Auth(*id, path)), 405, ""},
      {"unknown path", Upgrade("GET", "/v1/agents/" + id->ID(), Auth(*id, path)), 404, "not found"},
      {"trailing slash", Upgrade("GET", path + "/", Auth(*id, path + "/")), 404, "not found"},
      {"agent without auth", Upgrade("GET", path, ""), 401, "unauthorized"},
      {"agent with junk auth", Upgrade("GET", path, "KestrunAgent a.b.c"), 401, "unauthorized"},
      {"agent with bearer", Upgrade("GET", path, "Bearer tok-1"), 401, "unauthorized"},
      {"ID of another key", Upgrade("GET", AgentPath(*other), Auth(*id, AgentPath(*other))), 401, "unauthorized"},
      {"signed for another path", Upgrade("GET", path, Auth(*id, path + "/session/x")), 401, "unauthorized"},
      {"tampered time", Upgrade("GET", path, tampered), 401, "unauthorized"},
      {"signed time past the clock's range", Upgrade("GET", path, SignedRelayAuth(*id, path, "9300000000000")), 401,
       "unauthorized"},
      {"signed time of INT64_MAX", Upgrade("GET", path, SignedRelayAuth(*id, path, "9223372036854775807")), 401,
       "unauthorized"},
      {"unknown session", Upgrade("GET", path + "/session/abc", Auth(*id, path + "/session/abc")), 404,
       "unknown session"},
      {"session of another agent", Upgrade("GET", AgentPath(*other) + "/session/abc",
                                           Auth(*other, AgentPath(*other) + "/session/abc")), 404, "unknown session"},
      {"client without token", Upgrade("GET", "/v1/connect/" + id->ID(), ""), 401, "unauthorized"},
      {"client with wrong token", Upgrade("GET", "/v1/connect/" + id->ID(), "Bearer tok-3"), 401, "unauthorized"},
      {"client with token prefix", Upgrade("GET", "/v1/pair/" + id->ID(), "Bearer tok-"), 401, "unauthorized"},
      {"client with empty token", Upgrade("GET", "/v1/pair/" + id->ID(), "Bearer "), 401, "unauthorized"},
      {"client with agent auth", Upgrade("GET", "/v1/connect/" + id->ID(), Auth(*id, path)), 401, "unauthorized"},
      {"client for offline agent", Upgrade("GET", "/v1/connect/" + other->ID(), "Bearer tok-1"), 404,
       "agent is offline"},
  };
  for (const auto& c : cases) {
    // Raw opens a new connection for each request, so one refusal cannot influence the next.
    auto res = h.Await(h.Raw(relay->port(), c.request));
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
  }

  // A signed time outside the allowance, either way, is a clock-skew
  // refusal carrying the relay's time.
  for (auto off : {-5min, 2min}) {
    // Both offsets lie outside the default allowance of 30 s, one behind the relay's clock and one
    // ahead of it.
    auto res = h.Await(h.Raw(relay->port(), Upgrade("GET", path, Auth(*id, path, Clock::now() + off))));
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), "unauthorized: clock skew");
    auto date = base::ParseHTTPDate(std::string(res[http::field::date]));
    ASSERT_TRUE(date.ok()) << res[http::field::date];
    // An HTTP date has whole seconds only, so up to one second is lost before any delay; 3 s
    // leaves room for both.
    EXPECT_LT(std::chrono::abs(*date - Clock::now()), 3s);
  }
  // Within the allowance is fine.
  auto d = h.Await(h.Dial<Plain>(relay->port(), path + "/session/zz", Auth(*id, path + "/session/zz",
                                                                          Clock::now() - 20s)));
  // 404 and not 401: a signature 20 s old is within the 30 s allowance, so the request gets as far
  // as the session lookup, which finds no "zz".
  EXPECT_EQ(d.res.result_int(), 404u) << d.res.body();

  // The agent that was online throughout still gets sessions.
  auto j = Join(*relay, *id, *control);
  ASSERT_TRUE(j.client && j.agent);
  PassAll(*j.client, *j.agent, {{false, "ping"}});
  // A lower bound, because the two clock-skew refusals and the unknown session "zz" were answered
  // with errors as well.
  EXPECT_GE(relay->counters().refused, cases.size());
}

template <class Next>
void RelayTest::PassesMessagesAndClosesBothWays(int threads) {
  // 0 threads becomes four in StartRelay. Both cases run one after the other on the same relay and
  // control connection, so the counters at the end cover two sessions.
  Options o;
  o.threads = threads;
  auto relay = StartRelayFor<Next>(std::move(o));
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  auto control = Online<Next>(*relay, *id);
  ASSERT_TRUE(control);

  struct Case {
    std::string mode;
    bool client_closes;
    std::uint16_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"connect", true, 1000, ""},
      {"pair", false, 4321, "done here"},
  };
  std::uint64_t want_bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto j = Join<Next>(*relay, *id, *control, c.mode);
    ASSERT_TRUE(j.client && j.agent);
    PassAll(*j.client, *j.agent, kMessages);
    PassAll(*j.agent, *j.client, kMessages);
    // Twice the size, since each message travelled once in each direction.
    for (const auto& m : kMessages) want_bytes += 2 * m.second.size();

    // The cases differ in which end closes, so the code and reason are checked on their way from
    // client to agent and back.
    auto& closer = c.client_closes ? *j.client : *j.agent;
    auto& peer = c.client_closes ? *j.agent : *j.client;
    // The peer's read answers the close, which completes the closer's
    // handshake; so both run at once.
    auto closed = h.Await([&]() -> asio::awaitable<std::tuple<beast::error_code, Msg>> {
      co_return co_await (Harness::Close(closer, c.code, c.reason) && Harness::Read(peer));
    }());
    EXPECT_FALSE(std::get<0>(closed)) << std::get<0>(closed).message();
    EXPECT_EQ(std::get<1>(closed).ec, websocket::error::closed) << std::get<1>(closed).ec.message();
    EXPECT_EQ(std::get<1>(closed).code, c.code);
    EXPECT_EQ(std::get<1>(closed).reason, c.reason);
  }
  // Both sessions are accounted for once both directions have ended.
  for (int i = 0; i < 200 && relay->counters().sessions_ended < cases.size(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives the relay at most 2 s (200 times 10 ms). The counters are then read once,
  // so the checks below look at one set of values.
  auto n = relay->counters();
  EXPECT_EQ(n.sessions_started, cases.size());
  EXPECT_EQ(n.sessions_joined, cases.size());
  EXPECT_EQ(n.sessions_ended, cases.size());
  EXPECT_EQ(n.sessions_active, 0u);
  EXPECT_EQ(n.bytes, want_bytes);
  // Two sessions times two directions: 24 for the six messages. The relay's own "open" and "ready"
  // messages must not be counted, neither here nor in the bytes.
  EXPECT_EQ(n.messages, 4 * kMessages.size());
}

TEST_F(RelayTest, SessionPassesMessagesAndClosesBothWays) { PassesMessagesAndClosesBothWays<Plain>(); }
TEST_F(RelayTest, SessionPassesMessagesAndClosesBothWaysOverTLS) { PassesMessagesAndClosesBothWays<Tls>(); }
// Every connection on one thread: an agent's end joins its client's
// session where it already is.
TEST_F(RelayTest, SessionPassesMessagesAndClosesBothWaysOnOneThread) { PassesMessagesAndClosesBothWays<Plain>(1); }

template <class Next>
void RelayTest::BrokenOrOversizedEndEndsTheOther() {
  auto relay = StartRelayFor<Next>();
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  auto control = Online<Next>(*relay, *id);
  ASSERT_TRUE(control);

  {  // too big: the sender gets 1009 from the relay, and so does the other end
    auto j = Join<Next>(*relay, *id, *control);
    ASSERT_TRUE(j.client && j.agent);
    auto send_and_read = [&]() -> asio::awaitable<Msg> {
      // One byte over the default limit of 1048576. The result of the write is ignored, since the
      // relay may end the connection while the message is still being sent; the read that follows
      // shows the outcome.
      co_await Harness::Write(*j.client, false, Binary((1 << 20) + 1));
      co_return co_await Harness::Read(*j.client);
    };
    auto res = h.Await([&]() -> asio::awaitable<std::tuple<Msg, Msg>> {
      // Both ends read at once, so each one answers the close frame it receives and neither waits
      // for the other.
      co_return co_await (send_and_read() && Harness::Read(*j.agent));
    }());
    EXPECT_EQ(std::get<0>(res).ec, websocket::error::closed) << std::get<0>(res).ec.message();
    EXPECT_EQ(std::get<0>(res).code, 1009);
    EXPECT_EQ(std::get<1>(res).ec, websocket::error::closed) << std::get<1>(res).ec.message();
    EXPECT_EQ(std::get<1>(res).code, 1009);
  }
  {  // broken: the agent's connection drops without a close, so does the client's
    auto j = Join<Next>(*relay, *id, *control);
    ASSERT_TRUE(j.client && j.agent);
    // Closes the TCP socket underneath the WebSocket, so no close frame leaves the agent. The
    // client is expected to see its stream end well before its own 5 s timeout.
    beast::get_lowest_layer(*j.agent).close();
    Msg m = h.Await(Harness::Read(*j.client));
    // Over TLS the drop comes without close_notify: a truncated stream.
    EXPECT_TRUE(m.ec == asio::error::eof || m.ec == asio::ssl::error::stream_truncated)
        << m.ec.message() << " (timeout: the relay did not drop the client)";
  }
}

TEST_F(RelayTest, BrokenOrOversizedEndEndsTheOther) { BrokenOrOversizedEndEndsTheOther<Plain>(); }
TEST_F(RelayTest, BrokenOrOversizedEndEndsTheOtherOverTLS) { BrokenOrOversizedEndEndsTheOther<Tls>(); }

// A session the agent does not join ends the client's WebSocket with a
// code and reason that say why; the session cannot be joined afterwards
// and the agent's control connection keeps working.
TEST_F(RelayTest, ARefusedLongPathIsLoggedCut) {
  // Declared before the relay because its log function refers to them: locals are destroyed in
  // reverse order, so the relay has stopped its threads before these go.
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  o.logf = [&](std::string_view l) {
    // Log lines come from the relay's I/O threads while the test reads the vector, hence the lock
    // on both sides.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  // "/v1/connect/" has 12 characters, so the paths are 112 and 5012 bytes long. The first must be
  // logged whole; the second is cut and its full length, 5012, given instead.
  for (std::size_t n : {std::size_t(100), std::size_t(5000)}) {
    const std::string path = "/v1/connect/" + std::string(n, 'A');
    auto res = h.Await(h.Raw(relay->port(), Upgrade("GET", path, "Bearer tok-1")));
    EXPECT_EQ(res.result_int(), 404u) << n;
    std::lock_guard lock(mu);
    // Looking at the last line as soon as the answer is in needs the relay to log a refusal before
    // it answers.
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    EXPECT_EQ(line.rfind("refused \"/v1/connect/AAAA", 0), 0u) << line;
    if (n < 200) {
      EXPECT_NE(line.find(path + "\" from "), std::string::npos) << line;
    } else {
      EXPECT_LT(line.size(), 300u) << line;
      EXPECT_NE(line.find("\"… (5012 bytes) from "), std::string::npos) << line;
    }
  }
}

TEST_F(RelayTest, SessionThatIsNotJoinedEndsTheClientWithAReason) {
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  // Short, so that the case that never joins ends quickly. The rejecting and failing cases have to
  // act within it too, otherwise their client would get 4000; so does the join at the end.
  o.join_timeout = 300ms;
  o.logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  auto control = Online(*relay, *id);
  ASSERT_TRUE(control);

  enum class Agent { rejects, never_joins, join_fails };
  struct Case {
    std::string name;
    Agent agent;
    std::string reject_reason;  // with Agent::rejects; empty: none given
    std::uint16_t code;
    std::string reason;
  };
  const std::string why = "nothing is listening on 127.0.0.1:5900";
  // In the line-break case the raw string holds a backslash and an n, which is the JSON escape;
  // the relay decodes it, and the client is expected to see one real line break.
  const std::vector<Case> cases = {
      {"rejected", Agent::rejects, why, 4001, why},
      {"rejected without a reason", Agent::rejects, "", 4001, "the computer refused the session"},
      // The reason reaches the client as sent; the relay's log line keeps
      // to one line.
      {"rejected with a line break", Agent::rejects, R"(busy\nsession 1: faked)", 4001, "busy\nsession 1: faked"},
      {"never joined", Agent::never_joins, "", 4000, "the computer did not answer"},
      // The join passes the relay's checks but not the WebSocket library's
      // (no Host header), so its upgrade fails after the session is claimed.
      {"join's upgrade failed", Agent::join_fails, "", 1011, "the computer's connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = h.Await(h.Dial<Plain>(relay->port(), "/v1/connect/" + id->ID(), "Bearer tok-1"));
    ASSERT_FALSE(cl.ec) << cl.ec.message();
    // Reads the announcement even in the case that never joins: left unread, it would be taken for
    // the next case's session.
    Open open = ParseOpen(h.Await(Harness::Read(*control)));
    const std::string path = AgentPath(*id) + "/session/" + open.session;
    switch (c.agent) {
      case Agent::rejects: {
        // Unknown sessions and other messages are ignored.
        for (std::string m : {std::string(R"({"type":"reject","session":"nope","reason":"x"})"),
                              std::string("hello"), std::string(R"({"type":"open","session":"x"})")}) {
          // Each write must succeed, which shows that the earlier messages did not make the relay
          // drop the control connection.
          EXPECT_FALSE(h.Await(Harness::Write(*control, true, m)));
        }
        std::string reject = R"({"type":"reject","session":")" + open.session + R"(")";
        // The member is left out when there is no reason, so that the relay's own text for that
        // case is exercised.
        if (!c.reject_reason.empty()) reject += R"(,"reason":")" + c.reject_reason + R"(")";
        EXPECT_FALSE(h.Await(Harness::Write(*control, true, reject + "}")));
        break;
      }
      case Agent::never_joins:
        break;
      case Agent::join_fails: {
        std::string req = Upgrade("GET", path, Auth(*id, path));
        const std::string host = "Host: 127.0.0.1\r\n";
        // Upgrade writes this exact line, so the search finds it; the rest of the request,
        // signature included, stays as it was.
        req.erase(req.find(host), host.size());
        EXPECT_EQ(h.Await(h.Raw(relay->port(), req)).result_int(), 400u);
        break;
      }
    }
    Msg m = h.Await(Harness::Read(*cl.ws));
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(m.code, c.code);
    EXPECT_EQ(m.reason, c.reason);

    // However the session ended, it is no longer pending: a correctly signed join gets the same
    // answer as one for an ID that never existed.
    auto late = h.Await(h.Dial<Plain>(relay->port(), path, Auth(*id, path)));
    EXPECT_EQ(late.res.result_int(), 404u);
    EXPECT_EQ(late.res.body(), "unknown session");
  }

  // One more full session over the same control connection shows that it survived the five cases.
  auto j = Join(*relay, *id, *control);
  EXPECT_TRUE(j.client && j.agent);
  // Being the newest local, the lock is released before the relay's destructor runs, so a relay
  // that logs while stopping does not wait for it.
  std::lock_guard lock(mu);
  // The line break is dropped rather than replaced, which joins "busy" and "session" into one
  // word. An agent's reason therefore cannot begin a log line of its own.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(": rejected by the computer: busysession 1: faked") != std::string::npos;
  }));
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST_F(RelayTest, NewerControlConnectionReplacesOlder) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  auto first = Online(*relay, *id);
  ASSERT_TRUE(first);
  // The same identity means the same ID, hence the same place in the relay's list of agents.
  auto second = Online(*relay, *id);
  ASSERT_TRUE(second);

  Msg m = h.Await(Harness::Read(*first));
  EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
  EXPECT_EQ(m.code, 4002);
  EXPECT_EQ(m.reason, "replaced by a newer connection");

  // The session is announced on the second connection, which shows that the ending of the first
  // did not take the agent offline.
  auto j = Join(*relay, *id, *second);
  EXPECT_TRUE(j.client && j.agent);
  EXPECT_EQ(relay->counters().agents_online, 1u);
}

TEST_F(RelayTest, ClockOffsetShiftsTheRelaysTime) {
  Options o;
  // Far beyond the 30 s allowance, so a header signed with the real time has to be refused.
  o.clock_offset = 10min;
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  const std::string path = AgentPath(*id);
  auto res = h.Await(h.Raw(relay->port(), Upgrade("GET", path, Auth(*id, path))));
  EXPECT_EQ(res.body(), "unauthorized: clock skew");
  auto date = base::ParseHTTPDate(std::string(res[http::field::date]));
  ASSERT_TRUE(date.ok());
  // The Date header follows the shifted clock, so an agent can learn from a refusal which time the
  // relay goes by.
  EXPECT_LT(std::chrono::abs(*date - (Clock::now() + 10min)), 3s);
  // Signed with the relay's time, the agent is admitted.
  EXPECT_TRUE(Online(*relay, *id, Clock::now() + 10min));
}


TEST_F(RelayTest, ServesWebSocketsOverTLS) {
  // Declared before the relay, so the files outlast it.
  TempCert tc;
  Options o;
  o.cert_file = tc.cert;
  o.key_file = tc.key;
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->url().substr(0, 6), "wss://");
  auto id = NewIdentity();
  auto control = Online<Tls>(*relay, *id);
  ASSERT_TRUE(control);
  auto j = Join<Tls>(*relay, *id, *control);
  ASSERT_TRUE(j.client && j.agent);
  // 70000 bytes do not fit into one TLS record, which holds at most 16384, so the message reaches
  // the relay in at least five.
  PassAll(*j.client, *j.agent, {{false, Binary(70000)}, {true, "hi"}});
  PassAll(*j.agent, *j.client, {{false, Binary(5)}});
  // Plain HTTP on the TLS port gets nowhere.
  auto res = h.Await(h.Raw(relay->port(), Upgrade("GET", AgentPath(*id), "")));
  // The relay expects a TLS handshake here, so no HTTP answer comes back and Raw reports status 0.
  EXPECT_EQ(res.result_int(), 0u);
}

// ---------------------------------------------------------------------------
// Tests with a client written by hand, for what a WebSocket library would
// not send.

// A client frame: final, masked (as a client must), with `payload`.
std::string Frame(unsigned opcode, const std::string& payload) {
  std::string f;
  // 0x80 marks the frame as final, so each call makes a complete message.
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    // Here 0x80 is the mask bit, and the low seven bits hold the length itself.
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // The value 126 says that a 16-bit length follows, high byte first: 300 is sent as 0x01 0x2c.
    // This form reaches up to 65535 bytes, the most this helper can send.
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x3c, 0x5a, 0x00, char(0xe1)};
  f.append(mask, 4);
  // Masking is an XOR with the four bytes in turn, starting over at the first for every frame.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::string CloseFrame(std::uint16_t code, const std::string& reason = "") {
  // The code goes first, high byte before low: 5000 is 0x13 0x88. The braces choose the string
  // constructor that takes a list of characters; with parentheses the first value would be a
  // count.
  return Frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
}

// A frame the relay sent (unmasked).
struct ServerFrame {
  unsigned opcode = 0;
  std::string payload;
  std::uint16_t code() const {
    // Goes through uint8_t because a plain char may be signed: the low byte of 1002 is 0xea and
    // would be read as a negative number. A close frame without a code gives 0.
    return payload.size() < 2 ? 0 : std::uint16_t((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
  }
};

// One hand-driven connection to the relay; every read gives up after 3 s.
class RawConn {
 public:
  explicit RawConn(asio::io_context& ioc) : s_(ioc) {}

  asio::awaitable<bool> Connect(std::uint16_t port) {
    // The deadline is a point in time, not a limit per operation, so it is set anew before each
    // step.
    s_.expires_after(3s);
    auto [ec] = co_await s_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    beast::error_code ignored;
    // Sends each write at once, so that a close frame sent in two pieces is not held back and
    // merged by the kernel.
    if (!ec) s_.socket().set_option(tcp::no_delay(true), ignored);
    co_return !ec;
  }
  // The same with a small receive buffer, for a peer that stops reading.
  asio::awaitable<bool> ConnectSmall(std::uint16_t port) {
    beast::error_code ec;
    // Opened by hand because the receive buffer has to be set before the connection is made.
    // Connect finds the socket open already and keeps it together with its options.
    s_.socket().open(tcp::v4(), ec);
    if (!ec) s_.socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
    // Small segments keep the relay's send buffer small too (the kernel
    // sizes it by the segment size).
    int mss = 536;
    // Asio has no option type for the segment size, so the system call is used on the native
    // handle.
    if (!ec && ::setsockopt(s_.socket().native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) != 0) {
      co_return false;
    }
    if (ec) co_return false;
    co_return co_await Connect(port);
  }
  asio::awaitable<bool> Send(std::string bytes) {
    s_.expires_after(3s);
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes), use_tuple);
    co_return !ec;
  }
  // The status of the HTTP answer; 0 when none came.
  asio::awaitable<unsigned> ReadStatus() {
    while (in_.find("\r\n\r\n") == std::string::npos) {
      bool more = co_await More();
      if (!more) co_return 0;
    }
    auto end = in_.find("\r\n\r\n") + 4;
    std::string head = in_.substr(0, end);
    // Removes only the head. Frames that came right behind the answer stay in in_ for ReadFrame.
    in_.erase(0, end);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") co_return 0;
    // In "HTTP/1.1 101 ..." the status is the three characters from offset 9, which is why at
    // least 12 are required.
    co_return unsigned(std::stoul(head.substr(9, 3)));
  }
  // The next frame; nullopt when the connection ended or went silent.
  asio::awaitable<std::optional<ServerFrame>> ReadFrame() {
    while (true) {
      // What has arrived stays in in_ until the frame can be taken out, so one that comes in
      // pieces is not lost between reads.
      if (in_.size() >= 2) {
        std::size_t len = std::uint8_t(in_[1]) & 0x7f, at = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (std::uint8_t(in_[2]) << 8) | std::uint8_t(in_[3]);
          at = 4;
        }
        if (len < 126 && in_.size() >= at + len) {
          ServerFrame f{std::uint8_t(in_[0]) & 0x0fu, in_.substr(at, len)};
          in_.erase(0, at + len);
          co_return f;
        }
      }
      bool more = co_await More();
      if (!more) co_return std::nullopt;
    }
  }
  // True when the relay ends the connection (rather than going silent).
  asio::awaitable<bool> Ended() {
    for (;;) {
      bool more = co_await More();
      if (!more) break;
      in_.clear();
    }
    // The last read failed either way; only a failure by the 3 s deadline counts as silence. A
    // reset counts as ended just like an orderly end.
    co_return !timed_out_;
  }

 private:
  asio::awaitable<bool> More() {
    char b[4096];
    s_.expires_after(3s);
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(b), use_tuple);
    in_.append(b, n);
    // Set anew by each read, so it describes the latest one. tcp_stream reports an expired
    // deadline with this error.
    timed_out_ = ec == beast::error::timeout;
    co_return !ec;
  }

  beast::tcp_stream s_;
  std::string in_;
  bool timed_out_ = false;
};

TEST_F(RelayTest, UpgradeNeedsTheBase64OfSixteenBytesAsKey) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  const std::string path = AgentPath(*id);
  // Has to be the key that Upgrade writes, since the replacement below searches for this exact
  // line.
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string key;  // "-": no such header
    unsigned status;
  };
  // Sixteen bytes make 24 base64 characters ending in two equals signs. Seventeen bytes also make
  // 24, but with one, so the length of the text alone does not decide. The last case shows that
  // the rest of the request is in order.
  const std::vector<Case> cases = {
      {"-", 400},
      {"", 400},
      {"abc", 400},
      {"dGhlIHNhbXBsZSBub25jZQ", 400},    // without its padding
      {"AAAAAAAAAAAAAAAAAAAA", 400},      // 15 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAA=", 400},  // 17 bytes
      {"dGhlIHNhbXBsZSBub25j*Q==", 400},  // not base64
      {"dGhlIHNhbXBsZSBub25jZQ==dGhl", 400},
      {good, 101},
  };
  for (const auto& c : cases) {
    std::string req = Upgrade("GET", path, Auth(*id, path));
    const std::string line = "Sec-WebSocket-Key: " + good + "\r\n";
    // "-" takes the whole header line out, while an empty key leaves the header there without a
    // value.
    req.replace(req.find(line), line.size(), c.key == "-" ? "" : "Sec-WebSocket-Key: " + c.key + "\r\n");
    auto res = h.Await(h.Raw(relay->port(), req));
    EXPECT_EQ(res.result_int(), c.status) << c.key << ": " << res.body();
  }
}

TEST_F(RelayTest, FramesRightBehindTheUpgradeRequestAreRead) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  const std::string path = AgentPath(*id);

  // A ping in the same write as the control connection's request is answered.
  RawConn control(h.ioc());
  auto pong = h.Await([&]() -> asio::awaitable<std::optional<ServerFrame>> {
    if (!co_await control.Connect(relay->port())) co_return std::nullopt;
    // In one write the ping can reach the relay together with the request and be read along with
    // it. Such bytes must be handed on to the WebSocket, or the ping would be lost.
    co_await control.Send(Upgrade("GET", path, Auth(*id, path)) + Frame(0x9, "are you there"));
    if (co_await control.ReadStatus() != 101) co_return std::nullopt;
    co_return co_await control.ReadFrame();
  }());
  ASSERT_TRUE(pong) << "no pong";
  EXPECT_EQ(pong->opcode, 0xAu);
  EXPECT_EQ(pong->payload, "are you there");

  // So is a message in the same write as an agent's session request: it
  // reaches the client (this connection moves to the client's thread).
  auto c = h.Await(h.Dial<Plain>(relay->port(), "/v1/connect/" + id->ID(), "Bearer tok-1"));
  ASSERT_FALSE(c.ec) << c.ec.message();
  auto open = h.Await([&]() -> asio::awaitable<std::optional<ServerFrame>> { co_return co_await control.ReadFrame(); }());
  ASSERT_TRUE(open);
  // Wraps the frame's payload as a text message without an error, so that ParseOpen can be used on
  // a hand-driven connection.
  Msg as_msg;
  as_msg.text = true;
  as_msg.data = open->payload;
  const std::string join = AgentPath(*id) + "/session/" + ParseOpen(as_msg).session;
  RawConn agent(h.ioc());
  const std::string big = Binary(300);
  auto status = h.Await([&]() -> asio::awaitable<unsigned> {
    if (!co_await agent.Connect(relay->port())) co_return 0;
    // Two frames, so the order of the early bytes is tested as well; the 300 bytes of the first
    // need the longer length form.
    co_await agent.Send(Upgrade("GET", join, Auth(*id, join)) + Frame(0x2, big) + Frame(0x1, "and more"));
    co_return co_await agent.ReadStatus();
  }());
  ASSERT_EQ(status, 101u);
  // "ready" has to come first even though the agent's messages may have reached the relay before
  // the session was joined.
  for (std::string want : {std::string(R"({"type":"ready"})"), big, std::string("and more")}) {
    Msg m = h.Await(Harness::Read(*c.ws));
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_TRUE(m.data == want) << m.data.size() << " bytes";
  }
}

TEST_F(RelayTest, CloseCodesThatMustNotBeSentFailTheConnection) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  struct Case {
    std::uint16_t code;
    // With the reason "bye" the frame has 11 bytes: two of header, four of mask, two of code,
    // three of reason. Sending 7 first therefore splits the code in the middle.
    std::size_t split;  // bytes of the close frame sent first; 0: all at once
    std::uint16_t want;
  };
  // 4999 and 5000 are 0x1387 and 0x1388, with the same first byte. When the code is split there,
  // the relay can judge it only once the second byte is in, so it must neither refuse nor pass the
  // first one early.
  const std::vector<Case> cases = {
      {5000, 0, 1002}, {65535, 0, 1002}, {5000, 7, 1002}, {1005, 0, 1002}, {999, 0, 1002},
      {1015, 0, 1002}, {2999, 0, 1002},  {1000, 0, 1000}, {4999, 0, 4999}, {4999, 7, 4999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " split at " + std::to_string(c.split));
    // A new identity each time; under the same one a connection could replace that of the case
    // before it and bring 4002 into the picture.
    auto id = NewIdentity();
    const std::string path = AgentPath(*id);
    RawConn control(h.ioc());
    auto frame = h.Await([&]() -> asio::awaitable<std::optional<ServerFrame>> {
      if (!co_await control.Connect(relay->port())) co_return std::nullopt;
      co_await control.Send(Upgrade("GET", path, Auth(*id, path)));
      if (co_await control.ReadStatus() != 101) co_return std::nullopt;
      std::string f = CloseFrame(c.code, "bye");
      if (c.split) {
        // The code's first byte alone, then the rest.
        co_await control.Send(f.substr(0, c.split));
        // Gives the relay time to read the first piece by itself before the rest is sent.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(use_tuple);
        f = f.substr(c.split);
      }
      co_await control.Send(f);
      co_return co_await control.ReadFrame();
    }());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x8u);
    // An allowed code comes back unchanged; a forbidden one is answered with 1002.
    EXPECT_EQ(frame->code(), c.want);
    EXPECT_TRUE(h.Await(control.Ended()));
  }

  // In a session, such a code fails the sender's connection and is not
  // passed on.
  auto id = NewIdentity();
  auto control = Online(*relay, *id);
  ASSERT_TRUE(control);
  auto j = Join(*relay, *id, *control);
  ASSERT_TRUE(j.client && j.agent);
  auto closed = h.Await([&]() -> asio::awaitable<std::tuple<beast::error_code, Msg>> {
    co_return co_await (Harness::Close(*j.client, 5000, "odd") && Harness::Read(*j.agent));
  }());
  EXPECT_EQ(j.client->reason().code, 1002);  // the relay's answer to the close
  // The agent must see its stream end without a close frame, so neither 5000 nor 1002 reaches it.
  const Msg& at_agent = std::get<1>(closed);
  EXPECT_EQ(at_agent.ec, asio::error::eof) << at_agent.ec.message() << " (timeout: the agent's end was not dropped)";
}

TEST_F(RelayTest, AgentThatStopsReadingIsDropped) {
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  // Small, so that the limit is soon reached once the agent's socket buffers are full.
  o.agent_queue = 16;
  o.logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  auto id = NewIdentity();
  const std::string path = AgentPath(*id);
  // The agent's socket takes little, and it never reads.
  RawConn agent(h.ioc());
  ASSERT_TRUE(h.Await(agent.ConnectSmall(relay->port())));
  ASSERT_TRUE(h.Await(agent.Send(Upgrade("GET", path, Auth(*id, path)))));
  ASSERT_EQ(h.Await(agent.ReadStatus()), 101u);

  // Clients ask for sessions (and leave) until the relay gives up on it.
  int asked = 0;
  // Each request that is let in adds one "open" message for the agent. The count is bounded, so
  // the test ends even if the relay never gives up on it.
  for (; asked < 3000 && relay->counters().agents_online == 1; ++asked) {
    auto res = h.Await(h.Raw(relay->port(), Upgrade("GET", "/v1/connect/" + id->ID(), "Bearer tok-1")));
    // Once the agent is gone, new clients are refused with another status, and asking further
    // would add nothing.
    if (res.result_int() != 101) break;
  }
  for (int i = 0; i < 200 && relay->counters().agents_online != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay->counters().agents_online, 0u) << "after " << asked << " session requests";
  std::lock_guard lock(mu);
  // The counter alone would also fall if the connection had ended in some other way; the log line
  // shows that the relay dropped it.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("agent ") == 0 && l.find("dropping its control connection") != std::string::npos;
  }));
}

// Needs no harness, since each Start is expected to fail before there is anything to connect to.
TEST(RelayStart, BadConfigurationFails) {
  struct Case {
    std::string name;
    Options o;
    std::string error;  // a part of the error's text
  };
  Options bad_addr;
  bad_addr.listen = "nowhere";
  Options bad_host;
  // A host name is to be refused for not being an IP address, with no attempt to look it up.
  bad_host.listen = "example.invalid:80";
  Options half_tls;
  // A valid address in the two TLS cases, so that only the certificate settings can be the cause
  // of the failure.
  half_tls.listen = "127.0.0.1:0";
  half_tls.cert_file = "cert.pem";
  Options missing_cert;
  missing_cert.listen = "127.0.0.1:0";
  missing_cert.cert_file = "/nonexistent/cert.pem";
  missing_cert.key_file = "/nonexistent/key.pem";
  const std::vector<Case> cases = {
      {"no port", bad_addr, "listen address \"nowhere\": missing port"},
      {"host name", bad_host, "listen address \"example.invalid:80\": not an IP address"},
      {"cert without key", half_tls, "TLS needs both a certificate and a key file"},
      {"missing files", missing_cert, "/nonexistent/cert.pem: "},
  };
  for (const auto& c : cases) {
    auto r = RelayServer::Start(c.o);
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares only a part of the text, because the missing-file message ends in the system's own
    // wording.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace kestrun::relay
