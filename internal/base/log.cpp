/*
 * Each line is built before the lock is taken, then written and flushed under one mutex that also
 * guards the output pointer, so a redirect cannot land in the middle of a line.
 */
#include "base/log.hpp"

#include <ctime>
#include <mutex>

namespace kestrun::base {
namespace {
std::mutex g_mu;
std::FILE* g_out = nullptr;
}  // namespace

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The result goes into a local tm, so threads logging at once share no static buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  std::FILE* out = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

LogFunc ProcessLogger() {
  return [](std::string_view m) { Log(m); };
}

void SetLogOutput(std::FILE* f) {
  std::lock_guard lock(g_mu);
  g_out = f;
}

}  // namespace kestrun::base
