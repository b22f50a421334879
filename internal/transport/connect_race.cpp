#include "transport/connect_race.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrun::transport {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the race and its attempts share, all on the socket's strand.
struct Race {
  explicit Race(const tcp::socket::executor_type& ex, std::size_t n) : wake(ex) {
    socks.reserve(n);
    for (std::size_t i = 0; i < n; i++) socks.emplace_back(ex);
  }
  std::vector<tcp::socket> socks;  // one per address; never resized
  asio::steady_timer wake;         // cancelled when an attempt ends
  std::size_t started = 0;
  std::size_t failed = 0;
  std::optional<std::size_t> winner;
  error_code last;  // the last failure
  bool over = false;

  void CloseAll() {
    over = true;
    for (std::size_t i = 0; i < socks.size(); i++) {
      if (winner && *winner == i) continue;
      error_code ignored;
      socks[i].close(ignored);
    }
  }
};

asio::awaitable<void> Attempt(std::shared_ptr<Race> r, std::size_t i, tcp::endpoint ep) {
  auto [ec] = co_await r->socks[i].async_connect(ep, use_tuple);
  if (r->over) {
    error_code ignored;
    r->socks[i].close(ignored);
    co_return;
  }
  if (!ec) {
    if (!r->winner) r->winner = i;
  } else {
    r->failed++;
    r->last = ec;
  }
  r->wake.cancel();
}

}  // namespace

std::vector<tcp::endpoint> InterleaveFamilies(std::vector<tcp::endpoint> addrs) {
  if (addrs.empty()) return addrs;
  const bool firstV6 = addrs.front().address().is_v6();
  std::vector<tcp::endpoint> same, other;
  for (auto& a : addrs) (a.address().is_v6() == firstV6 ? same : other).push_back(a);
  std::vector<tcp::endpoint> out;
  out.reserve(addrs.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); i++) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

asio::awaitable<error_code> ConnectRace(tcp::socket& sock, std::vector<tcp::endpoint> addrs,
                                        std::chrono::milliseconds headStart) {
  if (addrs.empty()) co_return asio::error::host_not_found;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto order = InterleaveFamilies(std::move(addrs));
  auto ex = sock.get_executor();
  auto r = std::make_shared<Race>(ex, order.size());
  auto startNext = [&] {
    std::size_t i = r->started++;
    asio::co_spawn(ex, Attempt(r, i, order[i]), asio::detached);
  };
  startNext();
  std::size_t failuresSeen = 0;
  while (!r->winner && r->failed < order.size()) {
    const bool more = r->started < order.size();
    // A failure gives the next address its turn at once.
    if (more && r->failed > failuresSeen) {
      failuresSeen = r->failed;
      startNext();
      continue;
    }
    failuresSeen = r->failed;
    if (more) {
      r->wake.expires_after(headStart);
    } else {
      r->wake.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await r->wake.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      r->winner.reset();
      r->CloseAll();
      co_return asio::error::operation_aborted;
    }
    // The head start is over.
    if (!ec && more && !r->winner) startNext();
  }
  r->CloseAll();
  if (!r->winner) co_return r->last;
  sock = std::move(r->socks[*r->winner]);
  co_return error_code{};
}

}  // namespace kestrun::transport
