// Test helpers: loopback WebSocket and TCP pairs, TLS sessions over relay
// streams (and, through testing/await.hpp, running coroutines from a test
// thread).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "identity/identity.hpp"
#include "testing/await.hpp"
#include "testing/ws_server.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::testing {

using namespace transport;

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The runtime, started after OpenSSL is initialised: OpenSSL's exit-time
// cleanup must run after the runtime's threads are joined, or the state
// those threads keep is reported as leaked.
inline asio::io_context& TestIo() {
  static const bool sslFirst = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)sslFirst;
  return IoContext();
}

inline Strand NewStrand() { return asio::make_strand(TestIo()); }

// Sets a tunable for the life of the object.
template <class T>
class Override {
 public:
  Override(T& var, T value) : var_(var), old_(var) { var_ = value; }
  ~Override() { var_ = old_; }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& var_;
  T old_;
};

// A WebSocket over loopback: `client` dialled, `server` accepted, each on
// a strand of its own.
struct WsPair {
  WsConnPtr client;
  WsConnPtr server;
};

inline asio::awaitable<base::Result<WsConnPtr>> acceptWs(tcp::acceptor& acc, Strand ex) {
  tcp::socket sock(ex);
  co_await acc.async_accept(sock, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));  // as the relay's sockets have
  co_return co_await AcceptWsConn(std::move(sock));
}

inline WsPair MakeWsPair() {
  tcp::acceptor acc(TestIo(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(acc.local_endpoint().port());
  auto server = Start(NewStrand(), acceptWs(acc, NewStrand()));
  DialTarget t;
  t.host = "127.0.0.1";
  t.port = port;
  t.host_header = "127.0.0.1:" + port;
  t.target = "/test";
  auto client = RunOn(NewStrand(), DialWsConn(t, {}));
  auto s = Wait(server);
  if (!client.ok() || !s.ok()) {
    std::fprintf(stderr, "loopback websocket failed: %s / %s\n", client.ok() ? "ok" : client.error().Message().c_str(),
                 s.ok() ? "ok" : s.error().Message().c_str());
    std::abort();
  }
  return {*client, *s};
}

// A TCP connection over loopback: `a` on strand `sa`, `b` on strand `sb`.
inline std::pair<tcp::socket, tcp::socket> MakeTcpPair(Strand sa, Strand sb) {
  tcp::acceptor acc(TestIo(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto accepted = Start(sb, [](tcp::acceptor& acc, Strand ex) -> asio::awaitable<tcp::socket> {
    tcp::socket s(ex);
    co_await acc.async_accept(s, asio::use_awaitable);
    co_return s;
  }(acc, sb));
  auto ep = acc.local_endpoint();
  tcp::socket a = RunOn(sa, [](Strand ex, tcp::endpoint ep) -> asio::awaitable<tcp::socket> {
    tcp::socket s(ex);
    co_await s.async_connect(ep, asio::use_awaitable);
    co_return s;
  }(sa, ep));
  tcp::socket b = Wait(accepted);
  return {std::move(a), std::move(b)};
}

inline identity::IdentityPtr NewIdentity() {
  auto id = identity::Generate();
  if (!id.ok()) {
    std::fprintf(stderr, "identity: %s\n", id.error().Message().c_str());
    std::abort();
  }
  return *id;
}

// Both ends of a TLS session over a loopback relay stream: the agent
// (server role) on ws.server, the client on ws.client.
struct TlsPair {
  WsPair ws;
  TLSConnPtr agent;
  TLSConnPtr client;
  base::Error agentErr;  // handshake results
  base::Error clientErr;
};

// Runs both handshakes. `tweakClient` may adjust the client's connection
// before its handshake (protocol versions, certificates).
inline TlsPair HandshakePair(TLSConfigPtr agentCfg, TLSConfigPtr clientCfg,
                             std::function<void(TLSConn&)> tweakClient = {}) {
  TlsPair p;
  p.ws = MakeWsPair();
  auto a = TLSConn::New(agentCfg, Stream(p.ws.server));
  auto c = TLSConn::New(clientCfg, Stream(p.ws.client));
  if (!a.ok() || !c.ok()) std::abort();
  p.agent = *a;
  p.client = *c;
  if (tweakClient) tweakClient(*p.client);
  auto hs = [](TLSConnPtr t) -> asio::awaitable<base::Error> {
    co_return co_await t->Handshake();
  };
  auto af = Start(p.agent->executor(), hs(p.agent));
  auto cf = Start(p.client->executor(), hs(p.client));
  p.clientErr = Wait(cf);
  p.agentErr = Wait(af);
  return p;
}

// Reads from `r` until the end of data or an error (bounded by `max`
// bytes); returns what arrived and the error that ended it.
template <class Reader>
asio::awaitable<std::pair<std::string, base::Error>> ReadAll(Reader& r, std::size_t bufSize,
                                                              std::size_t max = std::size_t(1) << 30) {
  std::string got;
  std::string buf(bufSize, '\0');
  while (got.size() <= max) {
    IoResult res = co_await r.Read(asio::buffer(buf));
    got.append(buf.data(), res.n);
    if (res.err) co_return std::pair{got, res.err};
  }
  co_return std::pair{got, base::NewError("test: too much data")};
}

}  // namespace kestrun::testing
