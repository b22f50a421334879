#include "agent/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <boost/asio/post.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "transport/runtime.hpp"

namespace kestrun::agent {

namespace {

// A file is read whole, up to its rotation size and room for the line that
// took it past that; a larger one was not written here and is refused.
constexpr std::size_t historyReadLimit = historyRotateSize + (64 << 10);

std::string baseName(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The records of one file, oldest first; a missing file holds none.
base::Error readFile(const std::string& path, std::vector<control::PastSession>& out, const base::LogFunc& logf) {
  auto text = base::ReadFile(path, historyReadLimit);
  if (!text) return text.error().Is(std::errc::no_such_file_or_directory) ? base::Error{} : text.error();
  std::string_view rest = *text;
  for (std::size_t line = 1; !rest.empty(); ++line) {
    auto end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (one.empty()) continue;
    auto v = base::json::Parse(one);
    base::Result<control::PastSession> s = v ? control::DecodePastSession(*v) : base::Result<control::PastSession>(v.error());
    if (!s || !v->is_object()) {
      if (logf) logf(baseName(path) + ": line " + std::to_string(line) + " cannot be read, skipped");
      continue;
    }
    out.push_back(std::move(*s));
  }
  return {};
}

}  // namespace

base::Error History::Append(const control::PastSession& s) {
  std::lock_guard lock(mu_);
  struct stat st{};
  bool existed = ::stat(path_.c_str(), &st) == 0;
  if (existed && static_cast<std::uintmax_t>(st.st_size) > historyRotateSize) {
    const std::string old = path_ + historyOldSuffix;
    if (::rename(path_.c_str(), old.c_str()) != 0) return base::PathError("rename", path_, errno);
    existed = false;
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path_, errno);
  std::string line = control::Encode(s) + "\n";
  // After a line cut short the new one starts on a line of its own.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  base::Error err = base::WriteAll(fd, line, path_);
  // A line written in part (a full disk) is taken back: the file is cut
  // to its size before, or removed when this call made it.
  if (err && size >= 0) {
    if (existed) {
      (void)::ftruncate(fd, size);
    } else {
      ::unlink(path_.c_str());
    }
  }
  ::close(fd);
  return err;
}

void History::AppendLater(control::PastSession s, base::LogFunc logf) {
  {
    std::lock_guard lock(pending_mu_);
    if (pending_ >= appendBacklog) {
      if (logf) logf("session history: " + std::to_string(pending_) + " lines waiting; the line of session " + s.ID + " is dropped");
      return;
    }
    ++pending_;
  }
  boost::asio::post(transport::FileWork(), [self = shared_from_this(), s = std::move(s), logf = std::move(logf)] {
    if (base::Error e = self->Append(s); e && logf) logf("session history: " + e.Message());
    std::lock_guard lock(self->pending_mu_);
    if (--self->pending_ == 0) self->drained_.notify_all();
  });
}

bool History::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_mu_);
  return drained_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

base::Result<std::vector<control::PastSession>> History::Read(std::size_t limit, const base::LogFunc& logf) const {
  if (limit == 0 || limit > historyMost) limit = historyMost;
  std::vector<control::PastSession> list;
  if (base::Error e = readFile(path_, list, logf)) return e;
  if (list.size() < limit) {
    std::vector<control::PastSession> older;
    if (base::Error e = readFile(path_ + historyOldSuffix, older, logf)) return e;
    list.insert(list.begin(), older.begin(), older.end());
  }
  std::reverse(list.begin(), list.end());
  if (list.size() > limit) list.resize(limit);
  return list;
}

}  // namespace kestrun::agent
