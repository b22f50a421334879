// Test helpers for the relay link: a WebSocket listener on 127.0.0.1 and
// loopback dial targets (and, through testing/await.hpp, Await).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/await.hpp"
#include "testing/ws_server.hpp"
#include "transport/runtime.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::testing {

using namespace transport;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A WebSocket listener on 127.0.0.1 with an ephemeral port. Every accepted
// upgrade is asked to `decide` (all are accepted when it is empty); the
// upgraded connections are queued for Next().
class WsListener {
 public:
  explicit WsListener(UpgradeDecider decide = {}) : st_(std::make_shared<State>()) {
    st_->decide = std::move(decide);
    auto& acc = st_->acceptor;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    port_ = acc.local_endpoint().port();
    asio::co_spawn(st_->strand, Loop(st_), [st = st_](std::exception_ptr) {
      std::lock_guard lock(st->mu);
      st->loop_done = true;
      st->cv.notify_all();
    });
  }
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;
  ~WsListener() {
    {
      // From here on `decide` is not called any more (it may refer to the
      // test's locals).
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
    std::unique_lock lock(st_->mu);
    st_->cv.wait_for(lock, 10s, [&] { return st_->loop_done; });
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // The next upgraded connection, or nullptr after `limit`.
  WsConnPtr Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(st_->mu);
    if (!st_->cv.wait_for(lock, limit, [&] { return !st_->conns.empty(); })) return nullptr;
    auto c = st_->conns.front();
    st_->conns.pop_front();
    return c;
  }

  // Every upgrade request seen so far, refused ones included.
  std::vector<UpgradeRequest> Requests() const {
    std::lock_guard lock(st_->mu);
    return st_->requests;
  }

 private:
  struct State {
    Strand strand{asio::make_strand(IoContext())};
    asio::ip::tcp::acceptor acceptor{strand};
    UpgradeDecider decide;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<WsConnPtr> conns;
    std::vector<UpgradeRequest> requests;
    bool loop_done = false;
    bool closed = false;
  };

  static asio::awaitable<void> Loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] =
          co_await st->acceptor.async_accept(asio::make_strand(IoContext()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<State> st, asio::ip::tcp::socket sock) {
    // Named: g++ 12 destroys a closure temporary in a co_await twice.
    UpgradeDecider decide = [st](const UpgradeRequest& req) {
      UpgradeAnswer a;
      std::lock_guard lock(st->mu);
      if (st->closed) {
        a.status = 503;
        return a;
      }
      if (st->decide) a = st->decide(req);
      st->requests.push_back(req);
      return a;
    };
    auto r = co_await AcceptWsConn(std::move(sock), std::move(decide));
    if (!r) co_return;
    std::lock_guard lock(st->mu);
    st->conns.push_back(*r);
    st->cv.notify_all();
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

inline DialTarget LoopbackTarget(unsigned short port, std::string path) {
  DialTarget t;
  t.host = "127.0.0.1";
  t.port = std::to_string(port);
  t.host_header = "127.0.0.1:" + t.port;
  t.target = std::move(path);
  return t;
}

inline std::string Bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace kestrun::testing
