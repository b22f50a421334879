#include "transport/spawn.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "testing/await.hpp"
#include "transport/runtime.hpp"

namespace kestrun::transport {
namespace {

using namespace kestrun::testing;
using Strand = asio::strand<asio::io_context::executor_type>;

// Whether the coroutine given to onStrand ran on the strand (its own
// executor and its thread's), and whether a handler queued on the strand
// before the call had run by the time the call returned: it has when the
// call went through the strand's queue on the way in or out.
struct Seen {
  bool onStrand = false;
  bool queuedRan = false;
};

asio::awaitable<bool> onIt(Strand s) {
  const bool ours = co_await runsOn(s);
  co_return ours && s.running_in_this_thread();
}

asio::awaitable<void> onItInto(Strand s, std::shared_ptr<bool> out) { *out = co_await onIt(s); }

// Calls onStrand(s, ...) from wherever it runs, with a handler queued on
// `s` just before; `asVoid` takes the overload without a result.
asio::awaitable<Seen> callOnStrand(Strand s, bool asVoid) {
  auto queued = std::make_shared<bool>(false);
  asio::post(s, [queued] { *queued = true; });
  Seen out;
  if (asVoid) {
    auto on = std::make_shared<bool>(false);
    co_await onStrand(s, onItInto(s, on));
    out.onStrand = *on;
  } else {
    out.onStrand = co_await onStrand(s, onIt(s));
  }
  out.queuedRan = *queued;
  co_return out;
}

TEST(OnStrand, MovesOntoTheStrandOnlyFromElsewhere) {
  for (bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "with a result");
    Strand s = asio::make_strand(IoContext());
    // From the runtime's plain executor: the coroutine runs on the strand.
    EXPECT_TRUE(Await(callOnStrand(s, asVoid)).onStrand);
    // From the strand itself: it runs in place and returns ahead of the
    // queued handler.
    Seen here = RunOn(s, callOnStrand(s, asVoid));
    EXPECT_TRUE(here.onStrand);
    EXPECT_FALSE(here.queuedRan) << "hopped through the strand it was already on";
  }
}

}  // namespace
}  // namespace kestrun::transport
