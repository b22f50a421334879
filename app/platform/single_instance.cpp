#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/format.hpp"

namespace kestrun::app {

namespace {

using namespace std::chrono_literals;

// A running app takes a connection at once; a full backlog makes connect
// wait, for this long at most.
constexpr auto connectTimeout = 1000ms;
// One short line into an empty socket buffer.
constexpr auto writeTimeout = 1000ms;
// The running app answers from its event loop, which may be busy for a
// moment (a window being drawn).
constexpr auto answerTimeout = 2000ms;
// How long the listener waits for a connected start's request line.
constexpr int requestTimeoutMs = 2000;
// A start sends one request and goes; more at once are not starts.
constexpr int maxReading = 4;
// Longer than any request.
constexpr qint64 maxRequest = 64;

constexpr char request[] = "reopen\n";
constexpr char answer[] = "ok\n";

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void setTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string uidText(std::optional<uid_t> uid) { return uid ? std::to_string(*uid) : "unknown"; }

}  // namespace

std::string ReopenAddress() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QFile::encodeName(dir).toStdString() + "/kestrun-app-" + std::to_string(::getuid()) + ".sock";
}

HandOver HandOverTo(const std::string& path) {
  const uid_t self = ::geteuid();
  struct stat st {};
  // Nothing there, or a directory we may not search (the listen says so).
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != self)
    return {HandOver::foreign, "the file belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
  if (!S_ISSOCK(st.st_mode)) return {};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  OwnedFd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {};
  setTimeout(s.fd, SO_SNDTIMEO, connectTimeout);
  // Refused: a file left by an app that ended, which the listen replaces.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};

  // The file is ours, but whoever listens through it is what counts.
  auto uid = peerUid(s.fd);
  if (!uid || *uid != self)
    return {HandOver::foreign, "the process listening there runs as another user (uid " + uidText(uid) + ")"};

  setTimeout(s.fd, SO_SNDTIMEO, writeTimeout);
  setTimeout(s.fd, SO_RCVTIMEO, answerTimeout);
  (void)::send(s.fd, request, sizeof request - 1, MSG_NOSIGNAL);
  char buf[sizeof answer];
  (void)::recv(s.fd, buf, sizeof buf, 0);
  return {HandOver::handed, ""};
}

ReopenListener::ReopenListener(std::function<void()> reopen) : reopen_(std::move(reopen)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] { accept(); });
}

base::Error ReopenListener::Listen(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid())
      return base::NewError(base::WithoutControls(path) + " belongs to another user (uid " +
                            std::to_string(st.st_uid) + ")");
    ::unlink(path.c_str());
  }
  if (!server_.listen(QFile::decodeName(path.c_str())))
    return base::NewError(base::WithoutControls(server_.errorString().toStdString()));
  return {};
}

void ReopenListener::accept() {
  while (QLocalSocket* c = server_.nextPendingConnection()) {
    auto uid = peerUid(static_cast<int>(c->socketDescriptor()));
    if (!uid || *uid != ::geteuid()) {
      if (!toldForeign_) {
        std::fprintf(stderr,
                     "kestrun-app: refused a reopen request from another user (uid %s); further ones are not "
                     "logged\n",
                     uidText(uid).c_str());
        toldForeign_ = true;
      }
      c->abort();
      c->deleteLater();
      continue;
    }
    if (reading_ >= maxReading) {
      c->abort();
      c->deleteLater();
      continue;
    }
    reading_++;
    // The server as context: no count once the server itself is going.
    QObject::connect(c, &QObject::destroyed, &server_, [this] { reading_--; });
    QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
    auto* deadline = new QTimer(c);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, c, [c] {
      c->abort();
      c->deleteLater();
    });
    deadline->start(requestTimeoutMs);
    QObject::connect(c, &QLocalSocket::readyRead, c, [this, c] {
      if (c->state() != QLocalSocket::ConnectedState) return;
      if (!c->canReadLine() && c->bytesAvailable() < maxRequest) return;
      const bool asked = c->readLine(maxRequest) == request;
      if (asked) {
        c->write(answer);
        c->flush();
      }
      c->disconnectFromServer();
      if (asked) reopen_();
    });
  }
}

}  // namespace kestrun::app
