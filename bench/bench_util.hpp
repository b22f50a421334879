// Small pieces the benchmark programs share: running a coroutine on the
// tunnel runtime from main, timing statistics and table output, and (in
// bench_util.cpp) the phone's side of an AgentLab and the agent's memory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_lab.hpp"
#include "client/client.hpp"
#include "testing/await.hpp"
#include "transport/runtime.hpp"
#include "transport/stream.hpp"

namespace kestrun::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs `a` on the runtime (on `ex` when given) and waits for it (main
// thread only).
// A step that takes longer than an hour has hung.
template <class T, class Executor = boost::asio::io_context::executor_type>
T Run(boost::asio::awaitable<T> a, Executor ex = transport::IoContext().get_executor()) {
  return testing::RunOn(ex, std::move(a), std::chrono::hours(1));
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
  Clock::duration min{}, median{}, max{};
};

inline Spread SpreadOf(std::vector<Clock::duration> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// MiB/s for `bytes` moved in `d`.
inline double MiBps(double bytes, Clock::duration d) { return bytes / (1024.0 * 1024.0) / Seconds(d); }
inline double Gbps(double bytes, Clock::duration d) { return bytes * 8 / 1e9 / Seconds(d); }

// Lifts the soft open-file limit to the hard one (children inherit it).
inline rlim_t RaiseOpenFiles() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// A phone paired with the lab's agent as "Bench Phone"; fails the run when
// the lab did not come up or the pairing failed.
client::Client BenchPhone(integration::AgentLab& lab);

// One byte through a session and back (the target's echo mode).
boost::asio::awaitable<bool> Echo(transport::RemotePtr r);

// Opens `n` sessions of `phone` to the lab's agent, `lanes` of them being
// set up at a time (the agent sets up at most 64 at once), each echoing a
// byte first when `echo` is set. Fails the run when one does not open (or
// echo).
std::vector<transport::RemotePtr> OpenMany(const integration::AgentLab& lab, const client::Client& phone,
                                           std::size_t n, std::size_t lanes, bool echo = false);

// Closes every session of `open` and empties it.
void CloseAll(std::vector<transport::RemotePtr>& open);

// Waits until the lab's agent has logged `n` session ends (bounded: 120 s;
// fails the run after that).
void WaitEnded(integration::AgentLab& lab, std::size_t n);

// The resident set of `pid` (KiB) once it stops changing: the same
// reading for a second, or the last one after 20 s.
long SettledRSS(pid_t pid);

}  // namespace kestrun::bench
