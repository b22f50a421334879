/*
 * Sets up and tears down batches of phone sessions against an AgentLab's agent, and waits for that
 * agent's log and memory to catch up. OpenMany runs several coroutines that draw on one shared
 * counter, and CloseAll takes the vector it returns. A session that does not open ends the process
 * through Fail, so callers get no error to handle.
 */
#include "bench_util.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench.hpp"
#include "process.hpp"

namespace kestrun::bench {

namespace asio = boost::asio;
using transport::RemotePtr;

client::Client BenchPhone(integration::AgentLab& lab) {
  if (!lab.failure().empty()) Fail(lab.failure());
  client::Client phone = lab.NewClient("Bench Phone");
  // NewClient leaves its error in the lab's failure string too, so the string is read again before
  // the client is handed out.
  if (!lab.failure().empty()) Fail(lab.failure());
  return phone;
}

asio::awaitable<bool> Echo(RemotePtr r) {
  char b = 0;
  const std::string req = header('e') + "x";
  co_return !(co_await r->Write(asio::buffer(req))).err && (co_await r->Read(asio::buffer(&b, 1))).n == 1 && b == 'x';
}

std::vector<RemotePtr> OpenMany(const integration::AgentLab& lab, const client::Client& phone, std::size_t n,
                                std::size_t lanes, bool echo) {
  struct Shared {
    std::mutex mu;
    std::vector<RemotePtr> open;
    std::size_t claimed = 0;  // sessions a lane has taken on
    std::size_t wanted = 0;
    std::string failure;
  };
  auto sh = std::make_shared<Shared>();
  sh->wanted = n;
  // Captures nothing: a coroutine lambda's captures die with the lambda object, while its
  // parameters live in the coroutine frame.
  auto lane = [](std::shared_ptr<Shared> sh, client::Client phone, base::Bytes key,
                 bool echo) -> asio::awaitable<bool> {
    for (;;) {
      {
        // Claiming under the lock keeps the total at n however many lanes run. The block ends
        // before the co_await, so no lane suspends holding the mutex.
        std::lock_guard lock(sh->mu);
        if (sh->claimed >= sh->wanted || !sh->failure.empty()) co_return true;
        sh->claimed++;
      }
      auto r = co_await phone.Open(key);
      bool echoed = r && (!echo || co_await Echo(*r));
      std::lock_guard lock(sh->mu);
      if (!r || !echoed) {
        sh->failure = r ? "a session did not echo" : r.error().Message();
        co_return false;
      }
      sh->open.push_back(*r);
    }
  };
  std::vector<std::future<std::optional<bool>>> done;
  for (std::size_t i = 0; i < lanes; i++) {
    done.push_back(testing::Start(transport::IoContext().get_executor(), lane(sh, phone, lab.agentKey(), echo)));
  }
  for (auto& f : done) testing::Wait(f, std::chrono::seconds(900));
  if (!sh->failure.empty()) Fail("open: " + sh->failure);
  return std::move(sh->open);
}

void CloseAll(std::vector<RemotePtr>& open) {
  std::vector<std::future<std::optional<base::Error>>> closed;
  // Starts every close before waiting for the first, so that they overlap.
  for (auto& r : open) closed.push_back(testing::Start(r->executor(), r->Close()));
  for (auto& f : closed) testing::Wait(f, std::chrono::seconds(60));
  open.clear();
}

void WaitEnded(integration::AgentLab& lab, std::size_t n) {
  for (int i = 0; i < 1200; i++) {
    if (integration::CountLines(lab.agent().Err(), " ended after ") >= n) return;
    lab.agent().WaitErr(" ended after ", 100ms, lab.agent().Err().size());
  }
  Fail("the agent logged " + std::to_string(integration::CountLines(lab.agent().Err(), " ended after ")) +
       " session ends, not " + std::to_string(n));
}

long SettledRSS(pid_t pid) {
  long last = -1;
  int same = 0;
  for (int i = 0; i < 200 && same < 10; i++) {
    // A failed reading counts as 0. Ten matches in a row take eleven equal readings.
    long v = integration::RSSKiB(pid).value_or(0);
    same = v == last ? same + 1 : 0;
    last = v;
    std::this_thread::sleep_for(100ms);  // the sampling period
  }
  return last;
}

}  // namespace kestrun::bench
