// The server role: reads the upgrade request (bounded in time), asks the
// decider, and answers with a refusal or the upgrade.
#include "testing/ws_server.hpp"

#include <algorithm>
#include <exception>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/ws_conn_impl.hpp"

namespace kestrun::testing {
namespace {

using namespace transport::ws_detail;
using transport::Strand;

// A peer that connects gets this long to send its upgrade request.
constexpr std::chrono::seconds acceptTimeout{30};

asio::awaitable<base::Error> AcceptSteps(Conn<TcpNext>& c, const UpgradeDecider& decide) {
  auto& stream = beast::get_lowest_layer(c.ws());
  beast::flat_buffer buf;
  websocket::request_type req;
  stream.expires_after(acceptTimeout);
  auto [rec, n] = co_await http::async_read(stream, buf, req, use_tuple);
  if (rec) co_return base::Wrap(c.MapError(rec), "websocket accept");
  UpgradeAnswer answer;
  if (decide) {
    UpgradeRequest ur;
    ur.target = std::string(req.target());
    for (const auto& f : req) ur.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    answer = decide(ur);
  }
  if (answer.status != 101) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(answer.status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto node = std::make_shared<transport::UpgradeRefused>();
    node->status = answer.status;
    node->status_text = std::to_string(res.result_int()) + " " + std::string(res.reason());
    node->body = answer.body.substr(0, transport::UpgradeRefused::bodyLimit);
    co_return base::Error(std::move(node));
  }
  stream.expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = acceptTimeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c.ws().set_option(to);
  c.ws().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrun"); }));
  auto [aec] = co_await c.ws().async_accept(req, use_tuple);
  if (aec) co_return base::Wrap(c.MapError(aec), "websocket accept");
  co_return base::Error{};
}


asio::awaitable<base::Result<WsConnPtr>> Accept(std::shared_ptr<Conn<TcpNext>> c, UpgradeDecider decide) {
  base::Error err;
  try {
    err = co_await AcceptSteps(*c, decide);
  } catch (const std::exception& e) {
    err = base::NewError(std::string("websocket accept: ") + e.what());
  }
  if (err) {
    c->Drop();
    co_return err;
  }
  c->Opened();
  co_return WsConnPtr(std::move(c));
}

}  // namespace

std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

asio::awaitable<base::Result<WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock, UpgradeDecider decide) {
  Strand strand = asio::make_strand(transport::IoContext());
  if (const Strand* s = sock.get_executor().target<Strand>()) {
    strand = *s;
  } else if (sock.is_open()) {
    error_code ec;
    auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) co_return base::Wrap(base::FromCode(ec), "websocket accept");
    tcp::socket moved(strand);
    moved.assign(protocol, sock.release(), ec);
    if (ec) co_return base::Wrap(base::FromCode(ec), "websocket accept");
    sock = std::move(moved);
  }
  auto conn = std::make_shared<Conn<TcpNext>>(strand, nullptr, std::move(sock));
  co_return co_await transport::onStrand(strand, Accept(conn, std::move(decide)));
}

asio::awaitable<base::Result<WsConnPtr>> AcceptWsConn(asio::ip::tcp::socket sock) {
  // An empty decider leaves the default answer, status 101, in place.
  co_return co_await AcceptWsConn(std::move(sock), UpgradeDecider{});
}

}  // namespace kestrun::testing
