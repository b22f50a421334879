#include "tunnel/runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>

namespace kestrun::tunnel {
namespace {

thread_local bool t_runtime_thread = false;

struct Runtime {
  Runtime() : work(boost::asio::make_work_guard(io)) {
    // OpenSSL first: its exit-time cleanup is then ordered after this
    // runtime's threads are joined.
    OPENSSL_init_ssl(0, nullptr);
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        t_runtime_thread = true;
        io.run();
      });
    }
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

}  // namespace

boost::asio::io_context& IoContext() {
  static Runtime rt;
  return rt.io;
}

bool OnRuntimeThread() { return t_runtime_thread; }

}  // namespace kestrun::tunnel
