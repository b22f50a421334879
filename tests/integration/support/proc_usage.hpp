// What a running process holds, read from /proc: descriptors, sockets,
// threads, memory. The tests and benchmarks compare these before and after
// what they do to it.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrun::integration {

// Entries of a /proc/PID directory (descriptors, threads); -1 when it
// cannot be read.
int CountEntries(const std::string& dir);
// The descriptors of `pid` that are sockets; -1 when they cannot be read.
int Sockets(pid_t pid);
// What the descriptors of `pid` lead to, one a line.
std::string Descriptors(pid_t pid);

struct Usage {
  int fds = -1;
  int threads = -1;
  bool operator==(const Usage&) const = default;
};
Usage UsageOf(pid_t pid);
std::string Text(const Usage& u);

// Resident and proportional set size of `pid` in KiB (smaps_rollup), and
// the anonymous part of the latter (the heap and stacks, which other
// processes running the same program do not share, unlike its code); -1
// each when it cannot be read.
struct Memory {
  long rss_kib = -1;
  long pss_kib = -1;
  long pss_anon_kib = -1;
};
Memory MemoryOf(pid_t pid);
// Its proportional set alone (MemoryOf's pss_kib); its resident set is also
// RSSKiB (process.hpp).
long PSSKiB(pid_t pid);

}  // namespace kestrun::integration
