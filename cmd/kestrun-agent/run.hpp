// kestrun-agent run: the agent in the foreground.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "common.hpp"

namespace kestrun::agentcmd {

// The foreground agent with terminal pairing; returns the context's error
// once the context is cancelled.
base::Error run(const base::Context& ctx, const Args& args);

}  // namespace kestrun::agentcmd
