// The bench command: checks a relay end to end and measures it (the engine
// is internal/bench).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "common.hpp"

namespace kestrun::agentcmd {
// kestrun-agent bench [flags]. -pings must be at least 1 and -mb must not
// be negative: other values are refused before anything starts.
base::Error bench(const base::Context& ctx, const Args& args);

}  // namespace kestrun::agentcmd
