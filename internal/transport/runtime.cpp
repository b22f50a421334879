#include "transport/runtime.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include "transport/spawn.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace kestrun::transport {
namespace {

thread_local bool t_runtime_thread = false;

// An io_context whose pending handlers can be destroyed on demand.
struct Context : boost::asio::io_context {
  // The hint tells asio that one thread runs this context, so it never
  // wakes another thread for a completion.
  Context() : boost::asio::io_context(1) {}
  void Shutdown() { shutdown(); }
};

// One io_context and the thread that runs it.
struct Worker {
  Context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  std::thread thread;
};

struct Runtime {
  Runtime() {
    // OpenSSL first: its exit-time cleanup is then ordered after this
    // runtime's threads are joined.
    OPENSSL_init_ssl(0, nullptr);
    // The file-work pool likewise: made first, it is destroyed after this
    // runtime, so a session that ends on a runtime thread while the process
    // exits never posts to a pool that is already gone.
    FileWork();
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
    // File work still running finishes now, while the contexts it hands its
    // outcome to still exist; what has not started never runs.
    FileWork().stop();
    FileWork().join();
    // What is still pending (a coroutine of one context may own a strand
    // of another) is destroyed while every context still exists.
    for (auto& w : workers) w->io.Shutdown();
  }
  boost::asio::io_context& next() { return workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()]->io; }
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> turn{0};
};

}  // namespace

boost::asio::io_context& IoContext() {
  static Runtime rt;
  return rt.next();
}

boost::asio::thread_pool& FileWork() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

const base::Error ErrFileWorkBacklog = base::NewError("file work is backed up");

namespace {

std::atomic<std::size_t> fileJobs{0};

// A job's outcome, handed to the waiting coroutine on its executor.
struct FileJobWait {
  explicit FileJobWait(const boost::asio::any_io_executor& ex)
      : wake(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer wake;  // cancelled when the job ends
  bool done = false;
  base::Error err;
};

}  // namespace

boost::asio::awaitable<base::Error> RunFileWork(std::function<void()> work) {
  namespace asio = boost::asio;
  auto cancelled = [](const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; };
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return base::ErrCanceled;
  if (fileJobs.fetch_add(1) >= fileWorkBacklog) {
    fileJobs.fetch_sub(1);
    co_return ErrFileWorkBacklog;
  }
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<FileJobWait>(ex);
  asio::post(FileWork(), [w, ex, work = std::move(work)]() mutable {
    base::Error err;
    try {
      work();
    } catch (const std::exception& e) {
      err = base::NewError(std::string("file work failed: ") + e.what());
    } catch (...) {
      err = base::NewError("file work failed");
    }
    work = nullptr;  // what it holds goes now, on this thread
    fileJobs.fetch_sub(1);
    // The last reference to the timer stays on its executor.
    asio::post(ex, [w = std::move(w), err = std::move(err)]() mutable {
      w->done = true;
      w->err = std::move(err);
      w->wake.cancel();
    });
  });
  // Each turn ends with the job, which cancels the timer on this executor,
  // or with the awaiting coroutine's cancellation, which reaches the wait.
  while (!w->done) {
    (void)co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!w->done && cancelled(co_await asio::this_coro::cancellation_state)) co_return base::ErrCanceled;
  }
  co_return w->err;
}

bool OnRuntimeThread() { return t_runtime_thread; }

void CancelTerminal(boost::asio::cancellation_signal& s) { s.emit(boost::asio::cancellation_type::terminal); }

}  // namespace kestrun::transport
