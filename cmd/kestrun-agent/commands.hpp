// The kestrun-agent program's entry point: dispatches to the commands.
#pragma once

namespace kestrun::agentcmd {

// The program: dispatches on argv[1] and returns the exit status. Commands
// that take a context get one that SIGINT cancels.
int Main(int argc, char** argv);

// Writes the usage line to standard error and ends the process with status 2.
[[noreturn]] void usage();

}  // namespace kestrun::agentcmd
