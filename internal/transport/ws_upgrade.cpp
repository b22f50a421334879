#include "transport/ws_upgrade.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>

namespace kestrun::transport::ws_detail {
namespace {

namespace http = beast::http;

// As Beast's own limit for a response header.
constexpr std::size_t headerLimit = 8 * 1024;

}  // namespace

template <class Next>
asio::awaitable<error_code> Upgrading<Next>::ReadAnswer() {
  std::string raw;  // what came, up to the end of the header and a little past
  std::size_t end = 0;
  while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() > headerLimit) co_return http::error::header_limit;
    std::size_t have = raw.size();
    raw.resize(have + 2048);
    auto [ec, n] = co_await next_.async_read_some(asio::buffer(raw.data() + have, 2048), use_tuple);
    raw.resize(have + n);
    if (ec) co_return ec;
  }
  end += 4;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);  // the body is cut here instead
  error_code ec;
  p.put(asio::buffer(raw.data(), end), ec);
  if (ec || !p.is_header_done()) co_return ec ? ec : http::error::bad_value;
  if (p.get().result() == http::status::switching_protocols) {
    replay_ = std::move(raw);  // Beast reads it all again, and the frames behind it
    co_return error_code{};
  }
  Refusal r;
  r.status = p.get().result_int();
  r.status_text = std::to_string(r.status) + " " + std::string(p.get().reason());
  if (auto it = p.get().find(http::field::date); it != p.get().end()) r.date = std::string(it->value());
  r.body.resize(UpgradeRefused::bodyLimit);
  std::size_t got = 0;
  beast::flat_buffer buf(headerLimit);
  buf.commit(asio::buffer_copy(buf.prepare(raw.size() - end), asio::buffer(raw.data() + end, raw.size() - end)));
  while (!p.is_done() && got < r.body.size()) {
    p.get().body().data = r.body.data() + got;
    p.get().body().size = r.body.size() - got;
    auto [rec, n] = co_await http::async_read(next_, buf, p, use_tuple);
    got = r.body.size() - p.get().body().size;
    if (rec && rec != http::error::need_buffer) break;  // the body as far as it came
  }
  r.body.resize(got);
  refusal_ = std::move(r);
  co_return websocket::error::upgrade_declined;
}

// The layers a WsConn runs over (TcpNext and TlsNext in ws_conn_impl.hpp).
template class Upgrading<beast::tcp_stream>;
template class Upgrading<asio::ssl::stream<beast::tcp_stream>>;

}  // namespace kestrun::transport::ws_detail
