// FIFOs planted where a program expects a file, and calls that might block
// on them: such a call runs on a thread of its own and is waited for a
// bounded time; if it is still stuck by then, the FIFO is opened from the
// other side so that it comes back, and the test learns that it blocked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kestrun::testing {

// Makes a FIFO (mode 0600) at `path`; false when that fails.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

template <class T>
struct Bounded {
  T value;
  bool blocked = false;  // the call did not return within the time allowed
};

// Runs `fn` on a thread of its own and waits at most `timeout` for it. When
// it is still running, it is taken to be stuck on the FIFO at `fifo`, which
// is then opened from both sides at once: a blocked open returns, a writer
// finds room for what it writes, and a reader sees the end of the file once
// that descriptor is closed again, `timeout` later. A call that is still
// stuck after that ends the process with a message, as a hanging test
// would otherwise.
template <class F>
auto RunBounded(const std::string& fifo, std::chrono::milliseconds timeout, F fn) -> Bounded<decltype(fn())> {
  using T = decltype(fn());
  auto result = std::make_shared<std::promise<T>>();
  auto done = result->get_future();
  std::thread([result, fn = std::move(fn)]() mutable { result->set_value(fn()); }).detach();
  if (done.wait_for(timeout) == std::future_status::ready) return {done.get(), false};
  // O_RDWR on a FIFO never blocks on Linux: it counts as a reader and a
  // writer.
  const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  done.wait_for(timeout);
  if (other >= 0) ::close(other);
  if (done.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "still blocked on %s after it was opened from the other side\n", fifo.c_str());
    std::abort();
  }
  return {done.get(), true};
}

}  // namespace kestrun::testing
