// The process's I/O runtime: one io_context run by a few threads, started on
// first use. Every connection's work runs on a strand of it. Blocking entry
// points of this package (Agent::Run, Client::Open, ...) spawn their
// coroutine here and wait for it on the calling thread, which must not be
// one of the runtime's threads.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kestrun::tunnel {

boost::asio::io_context& IoContext();

// True on one of the runtime's threads.
bool OnRuntimeThread();

}  // namespace kestrun::tunnel
