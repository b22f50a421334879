// The process logger and the printf-style log function type.
//
// Each line is prefixed with the local date and time ("2025/03/07 09:05:03 "),
// gets a line end when it has none, and is written whole: lines from all
// threads never interleave. Output goes to standard error until SetOutput
// redirects it (service mode logs to a file).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kestrun::base {

// A log function: takes one finished message. An empty LogFunc means no
// logging.
using LogFunc = std::function<void(std::string_view)>;

// Writes one line through the process logger.
void Log(std::string_view message);

// The process logger as a LogFunc.
LogFunc ProcessLogger();

// Redirects the process logger to `f` (not owned; nullptr restores stderr).
void SetLogOutput(std::FILE* f);

// "2025/03/07 09:05:03 " for the current local time.
std::string LogPrefix();

}  // namespace kestrun::base
