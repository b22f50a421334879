// One running app per user: a second start hands over to the running one
// through a Unix socket ("reopen\n", answered "ok\n") and ends, and the
// running one shows its status window.
//
// The socket sits in the user's runtime directory, or in the temporary
// directory when there is none ($TMPDIR/kestrun-app-UID.sock, for instance
// when another user made $TMPDIR/runtime-USER first), where other users can
// put files of their own. So both ends check who is at the other
// end: a start talks only to a socket file owned by its own user whose
// listening process runs as that user, and the listener takes "reopen" only
// from a process of its own user. Another user's file at the address is
// left alone: the app starts without its listener (opening it again then
// starts another copy) and says so on standard error.
#pragma once

#include <QLocalServer>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace kestrun::app {

// The hand-over socket's path: RUNTIME/kestrun-app-UID.sock, where RUNTIME
// is the user's runtime directory as Qt finds it ($XDG_RUNTIME_DIR, else
// $TMPDIR/runtime-USER when that is the user's own) or, when there is none,
// the temporary directory.
std::string ReopenAddress();

struct HandOver {
  enum Outcome {
    handed,       // a running app of the user's took the request
    noneRunning,  // nothing listens at the address, or it is the user's own leftover file
    foreign,      // the file or its listening process is another user's; nothing was sent
  };
  Outcome outcome = noneRunning;
  std::string why;  // for foreign: what was found there, with the uid
};

// Asks the app listening at `path` to reopen. Every step is bounded: the
// connection and the request 1 s each, the answer 2 s, so a start that
// finds a stuck listener still goes on within a few seconds. A listener of
// the user's that takes the connection counts as handed over even when it
// does not answer in time.
HandOver HandOverTo(const std::string& path);

// The running app's end: listens at a path and calls `reopen` for every
// "reopen\n" from a process of the user's own. Connections from other users
// are closed unanswered (the first one is logged); at most a few requests
// are read at once, each for at most 2 s. GUI thread; nothing blocks.
class ReopenListener {
 public:
  explicit ReopenListener(std::function<void()> reopen);
  ReopenListener(const ReopenListener&) = delete;
  ReopenListener& operator=(const ReopenListener&) = delete;

  // Listens at `path` (a socket file only its user may open), first
  // removing a file there that belongs to the user (left by an app that
  // ended). Errors: the listen failure.
  base::Error Listen(const std::string& path);

 private:
  void accept();

  std::function<void()> reopen_;
  int reading_ = 0;        // requests being read
  bool toldForeign_ = false;
  QLocalServer server_;    // last: its connections go first
};

}  // namespace kestrun::app
