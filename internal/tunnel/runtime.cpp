#include "tunnel/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>

namespace kestrun::tunnel {
namespace {

thread_local bool t_runtime_thread = false;

// One io_context and the thread that runs it.
struct Worker {
  // The hint tells asio that one thread runs this context, so it never
  // wakes another thread for a completion.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  std::thread thread;
};

struct Runtime {
  Runtime() {
    // OpenSSL first: its exit-time cleanup is then ordered after this
    // runtime's threads are joined.
    OPENSSL_init_ssl(0, nullptr);
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& w : workers) {
      w->thread = std::thread([io = &w->io] {
        t_runtime_thread = true;
        io->run();
      });
    }
  }
  ~Runtime() {
    for (auto& w : workers) {
      w->work.reset();
      w->io.stop();
    }
    for (auto& w : workers) w->thread.join();
  }
  boost::asio::io_context& next() {
    return workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()]->io;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> turn{0};
};

}  // namespace

boost::asio::io_context& IoContext() {
  static Runtime rt;
  return rt.next();
}

boost::asio::thread_pool& FileWork() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

bool OnRuntimeThread() { return t_runtime_thread; }

}  // namespace kestrun::tunnel
