// The process's I/O runtime: a few io_contexts, each run by one thread of
// its own, started on first use. A connection is placed on one of them and
// all its work (and the work of the session it carries) stays on that
// thread, so a session's bytes never wait for a hand-off between threads.
// Every connection's work still runs on a strand, so code that is not tied
// to one context stays correct.
//
// Blocking entry points of this package (Agent::Run, Client::Open, ...)
// spawn their coroutine here and wait for it on the calling thread, which
// must not be one of the runtime's threads.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"

namespace kestrun::transport {

// One of the runtime's io_contexts, taking them in turn: each call may
// return a different one. Keep what must share a thread on one executor.
boost::asio::io_context& IoContext();

// Where blocking file work runs (reading and writing devices.json), so
// that a slow disk holds up no connection. Such work is short and rare; a
// few threads keep one read that hangs from holding up every other.
boost::asio::thread_pool& FileWork();

// Bound on file jobs queued or running at once (RunFileWork); more fail at
// once with ErrFileWorkBacklog instead of queueing behind a disk that does
// not answer.
inline constexpr std::size_t fileWorkBacklog = 256;
extern const base::Error ErrFileWorkBacklog;  // "file work is backed up"

// Runs `work` on the file-work pool and waits for it, at most until the
// awaiting coroutine is cancelled (an Asio cancellation signal, as
// transport/bounded.hpp gives at a time-out): then it returns
// base::ErrCanceled and `work` goes on by itself (it must own what it
// touches). An exception from `work` becomes an error. Await it on a
// strand.
boost::asio::awaitable<base::Error> RunFileWork(std::function<void()> work);

// True on one of the runtime's threads.
bool OnRuntimeThread();

}  // namespace kestrun::transport
