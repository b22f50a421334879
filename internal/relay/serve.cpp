#include "relay/serve.hpp"

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/move_socket.hpp"
#include "base/utf8.hpp"
#include "relay/agent_conn.hpp"
#include "relay/session.hpp"
#include "relay/status.hpp"

namespace kestrun::relay {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string EndpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {

// A request's path for a log line: quoted, and cut to its first 200 bytes
// (with its length) when longer, so that a peer cannot make lines of its
// header's size.
std::string LoggedPath(std::string_view target) {
  constexpr std::size_t most = 200;
  const std::string_view path = PathOf(target);
  if (path.size() <= most) return base::Quote(path);
  return base::Quote(base::utf8::Truncate(path, most)) + "… (" + std::to_string(path.size()) + " bytes)";
}

// An upgrade request is a request line and a dozen short headers; the agent's
// Authorization value is about 230 bytes. 8 KiB leaves room for proxies.
constexpr std::size_t headerLimit = 8 * 1024;
// Bound for a close handshake and for writing the 101 response.
constexpr auto handshakeTimeout = 5s;
// After a refusal: how long the peer gets to finish sending before the
// socket is closed (closing with unread input would reset the connection
// and could destroy the response before the peer reads it).
constexpr auto lingerTimeout = 1s;
constexpr std::size_t lingerLimit = 64 * 1024;

// Ends a refused connection: half-close, let the peer finish, close.
asio::awaitable<void> Linger(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.expires_after(lingerTimeout);
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < lingerLimit) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  s.close();
}

asio::awaitable<void> Linger(beast::ssl_stream<beast::tcp_stream>& s) {
  beast::get_lowest_layer(s).expires_after(lingerTimeout);
  co_await s.async_shutdown(use_tuple);
  beast::get_lowest_layer(s).close();
}

// Writes one response that ends the connection, then lingers. The hub
// and the stream belong to the caller, which awaits this.
template <class Next>
asio::awaitable<void> Answer(const Hub& hub, Next& stream, unsigned version, http::status status,
                             std::string content_type, std::string body, bool upgrade_hint, bool allow_hint) {
  http::response<http::string_body> res{status, version ? version : 11};
  res.set(http::field::server, "kestrun-relay");
  res.set(http::field::date, base::FormatHTTPDate(hub.admission.Now()));
  res.set(http::field::content_type, content_type);
  if (upgrade_hint) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade, close");
  } else {
    res.keep_alive(false);
  }
  if (allow_hint) res.set(http::field::allow, "GET");
  res.body() = std::move(body);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(handshakeTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  if (ec) {
    beast::get_lowest_layer(stream).close();
    co_return;
  }
  co_await Linger(stream);
}

// An error answer, counted as refused.
template <class Next>
asio::awaitable<void> Refuse(Hub& hub, Next& stream, unsigned version, http::status status, std::string body,
                             bool upgrade_hint = false, bool allow_hint = false) {
  hub.refused.fetch_add(1, std::memory_order_relaxed);
  co_await Answer(hub, stream, version, status, "text/plain; charset=utf-8", std::move(body), upgrade_hint,
                  allow_hint);
}

// Moves a plain connection onto `ex`, the I/O thread of the client whose
// session it joins, so that both ends of the session are served by one
// thread and forwarding needs no hand-over between threads. Keeps the
// connection as it is when the move fails, or when it is there already. A
// TLS connection stays where it is: its state cannot change threads.
beast::tcp_stream Rebind(beast::tcp_stream s, const asio::any_io_executor& ex) {
  if (s.get_executor() == ex) return s;
  tcp::socket sock = s.release_socket();
  // A failed move leaves the socket where it was, or closed, and then the
  // upgrade fails.
  (void)base::MoveSocket(sock, ex);
  return beast::tcp_stream(std::move(sock));
}

beast::ssl_stream<beast::tcp_stream> Rebind(beast::ssl_stream<beast::tcp_stream> s, const asio::any_io_executor&) {
  return s;
}

// Answers the upgrade and hands the WebSocket on by the decision's target,
// on the stream's thread. Awaited by ServeHTTP, whose caller holds the hub;
// what outlives this takes a shared pointer of its own.
template <class Next>
asio::awaitable<void> Upgrade(Hub& hub, Next stream, std::string early, http::request<http::empty_body> req,
                              Decision d, std::string peer) {
  const Options& opts = hub.opts;
  auto end = std::make_shared<WsEndT<Next>>(std::move(stream), std::move(early));
  auto& ws = end->ws();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to;
  to.handshake_timeout = handshakeTimeout;
  to.idle_timeout = opts.idle_timeout.count() > 0
                        ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.idle_timeout)
                        : websocket::stream_base::none();
  to.keep_alive_pings = opts.idle_timeout.count() > 0;
  ws.set_option(to);
  // The same bound for a message dribbled in and one the peer does not take.
  end->Bound(opts.idle_timeout);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrun-relay"); }));
  ws.read_message_max(opts.max_message);
  ws.auto_fragment(false);
  std::shared_ptr<AgentConn> conn;
  if (d.target.kind == Target::control) {
    conn = std::make_shared<AgentConn>(hub.shared_from_this(), d.target.id, end);
    conn->Register(peer);
  }
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) {
    if (d.session) d.session->FailJoin();
    if (conn) conn->Unregister();
    end->Drop();
    co_return;
  }
  req = {};  // its headers are not needed any more

  switch (d.target.kind) {
    case Target::control:
      co_await AgentConn::Run(std::move(conn));
      break;
    case Target::join:
      d.session->Join(end);
      break;
    case Target::pair:
    case Target::connect:
      co_await Session::Run(hub, end, d.target.id, d.target.kind == Target::pair);
      break;
    case Target::none:
      break;
  }
}

// Reads the request and answers it: a status page, a refusal or the
// upgrade. Awaited by ServePlain or ServeTLS, which hold the hub.
template <class Next>
asio::awaitable<void> ServeHTTP(Hub& hub, Next stream, std::string peer, bool status_only) {
  http::request<http::empty_body> req;
  std::string early;  // what came behind the request
  {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(headerLimit);
    beast::get_lowest_layer(stream).expires_after(hub.opts.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        hub.Log("refused a request from " + peer + ": header too large");
        co_await Refuse(hub, stream, 11, http::status::request_header_fields_too_large,
                        "request header fields too large");
      } else if (ec == beast::error::timeout) {
        hub.RequestTimedOut(peer, beast::get_lowest_layer(stream).get_executor());
        beast::get_lowest_layer(stream).close();
      } else if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                 ec == asio::error::eof) {
        beast::get_lowest_layer(stream).close();  // nothing (complete) to answer
      } else {
        hub.Log("refused a request from " + peer + ": " + ec.message());
        co_await Refuse(hub, stream, 11, http::status::bad_request, "bad request");
      }
      co_return;
    }
    req = parser.release();
    early = beast::buffers_to_string(buf.data());
  }
  {
    // The status pages; the counters only on the metrics listener.
    auto page = StatusPage(req.method_string(), PathOf(req.target()), status_only,
                           hub.draining.load(std::memory_order_relaxed), status_only ? hub.Snapshot() : Counters());
    if (page) {
      co_await Answer(hub, stream, req.version(), page->status, std::move(page->content_type),
                      std::move(page->body), false, page->allow_hint);
      co_return;
    }
    if (status_only) {
      co_await Refuse(hub, stream, req.version(), http::status::not_found, "not found");
      co_return;
    }
  }
  Decision d = Decide(req, hub.admission, hub.registry, hub.draining.load(std::memory_order_relaxed));
  if (d.refused()) {
    hub.Log("refused " + LoggedPath(req.target()) + " from " + peer + ": " + std::to_string(unsigned(d.status)) + " " +
             d.body);
    co_await Refuse(hub, stream, req.version(), d.status, std::move(d.body), d.upgrade_hint, d.allow_hint);
    co_return;
  }
  if (d.session) {
    // Onto the client's thread, unless it is there already.
    Next moved = Rebind(std::move(stream), d.session->executor());
    auto ex = beast::get_lowest_layer(moved).get_executor();
    auto up = Upgrade(hub, std::move(moved), std::move(early), std::move(req), std::move(d), std::move(peer));
    if (ex == co_await asio::this_coro::executor) {
      co_await std::move(up);
    } else {
      co_await asio::co_spawn(ex, std::move(up), asio::use_awaitable);
    }
    co_return;
  }
  co_await Upgrade(hub, std::move(stream), std::move(early), std::move(req), std::move(d), std::move(peer));
}

asio::awaitable<void> ServePlain(HubPtr hub, tcp::socket sock, bool status_only) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : EndpointText(ep);
  co_await ServeHTTP(*hub, beast::tcp_stream(std::move(sock)), std::move(peer), status_only);
}

asio::awaitable<void> ServeTLS(HubPtr hub, tcp::socket sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : EndpointText(ep);
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *hub->tls);
  beast::get_lowest_layer(s).expires_after(hub->opts.request_timeout);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec == beast::error::timeout) hub->RequestTimedOut(peer, beast::get_lowest_layer(s).get_executor());
  if (hec) co_return;
  co_await ServeHTTP(*hub, std::move(s), std::move(peer), false);
}

}  // namespace

// Not a coroutine itself: the connection's life is one of the two, whose
// frame holds only what its transport needs for as long as it lasts.
asio::awaitable<void> Serve(HubPtr hub, tcp::socket sock, bool status_only) {
  if (hub->tls && !status_only) return ServeTLS(std::move(hub), std::move(sock));
  return ServePlain(std::move(hub), std::move(sock), status_only);
}

}  // namespace kestrun::relay
