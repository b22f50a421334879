/*
 * Counts what a process holds by listing its /proc directories and parsing its memory summary. The
 * directory readers each open, walk and close their own listing, and UsageOf combines two counts
 * into one comparable value. Each call is a fresh look at a live process, so two figures from one
 * call may be moments apart.
 */
#include "proc_usage.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace kestrun::integration {

int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  // Names with a leading dot are left out, which drops "." and "..".
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

int Sockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    // readlink adds no NUL, so the length bounds the view. A socket's link reads "socket:[12345]",
    // longer than the 7 characters of its prefix; "." and ".." are not links and fail with -1.
    n += len > 7 && std::string_view(target, std::size_t(len)).starts_with("socket:");
  }
  ::closedir(d);
  return n;
}

std::string Descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, std::size_t(n)) : "?") + "\n";
  }
  ::closedir(d);
  return out;
}

Usage UsageOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return Usage{CountEntries(base + "/fd"), CountEntries(base + "/task")};
}

std::string Text(const Usage& u) {
  return std::to_string(u.fds) + " descriptors, " + std::to_string(u.threads) + " threads";
}

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kib = 0;
  std::string unit;
  while (in >> key) {
    long* to = key == "Rss:" ? &m.rss_kib : key == "Pss:" ? &m.pss_kib : key == "Pss_Anon:" ? &m.pss_anon_kib : nullptr;
    // Reading goes word by word, so the numbers and units of other entries arrive here as keys and
    // are skipped too.
    if (to == nullptr) continue;
    // A value that does not parse ends the reading, and fields not yet set stay -1.
    if (!(in >> kib >> unit)) break;
    *to = kib;
  }
  return m;
}

long PSSKiB(pid_t pid) { return MemoryOf(pid).pss_kib; }

}  // namespace kestrun::integration
