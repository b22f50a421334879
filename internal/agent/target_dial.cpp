#include "agent/target_dial.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hostport.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What a target dial shares with its timer; all of it lives on one strand.
struct TargetDial {
  explicit TargetDial(const transport::Strand& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  bool timedOut = false;
};

}  // namespace

asio::awaitable<base::Result<tcp::socket>> dialTarget(transport::Strand ex, std::string target,
                                                      std::chrono::nanoseconds timeout, tcp::resolver::flags lookup) {
  const std::string where = "dial tcp " + target;
  auto hp = base::SplitHostPort(target);
  if (!hp || hp->port.empty()) co_return base::NewError(where + ": missing port in address");
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  auto d = std::make_shared<TargetDial>(ex);
  d->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  d->timer.async_wait([d](boost::system::error_code ec) {
    if (ec) return;
    d->timedOut = true;
    d->resolver.cancel();
    boost::system::error_code ignored;
    d->sock.close(ignored);
  });
  base::Error err;
  auto connectFailed = [&](boost::system::error_code ec) {
    return base::Wrap(d->timedOut ? base::NewError("i/o timeout") : base::FromCode(ec), where + ": connect");
  };
  if (auto literal = transport::literalEndpoint(host, port)) {
    // An address needs no lookup (which would go through the resolver's
    // own thread).
    auto [cec] = co_await d->sock.async_connect(*literal, tuple_awaitable);
    if (cec) err = connectFailed(cec);
  } else {
    auto [rec, results] = co_await d->resolver.async_resolve(host, port, lookup, tuple_awaitable);
    if (rec) {
      err = base::Wrap(d->timedOut ? base::NewError("i/o timeout") : base::FromCode(rec), where + ": lookup");
    } else {
      auto [cec, ep] = co_await asio::async_connect(d->sock, results, tuple_awaitable);
      if (cec) err = connectFailed(cec);
    }
  }
  d->timer.cancel();
  if (err) co_return err;
  // Remote desktops are interactive: small writes must not wait.
  boost::system::error_code ignored;
  d->sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(d->sock);
}

}  // namespace kestrun::agent
