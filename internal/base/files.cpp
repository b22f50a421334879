/*
 * Builds errors for failed file operations and answers simple questions about paths.
 */
#include "base/files.hpp"

#include <sys/stat.h>

#include <system_error>

namespace kestrun::base {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::error_code ec(err, std::system_category());
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ec.message();
  return FromCode(ec, std::move(text));
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Works on the text alone: "a/b" gives "a", and "a/b/" gives "a/b".
  return path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // A failed stat, whatever its cause, also counts as "not a directory".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestrun::base
