#include "platform/qt_queues.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QTimer>
#include <cstdlib>

namespace kestrun::app {

QtQueues::Handoff::Handoff()
    : PostedWork([this] {
        char b = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] ssize_t n = ::write(fds[1], &b, 1);
      }) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
}

QtQueues::Handoff::~Handoff() {
  ::close(fds[0]);
  ::close(fds[1]);
}

QtQueues::QtQueues() : handoff_(std::make_shared<Handoff>()) {
  notifier_ = std::make_unique<QSocketNotifier>(handoff_->fds[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buf[64];
    while (::read(handoff_->fds[0], buf, sizeof buf) > 0) {
    }
    handoff_->Drain();
  });
}

QtQueues::~QtQueues() = default;

void QtQueues::Every(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto* t = new QTimer(this);
  t->setInterval(interval);
  QObject::connect(t, &QTimer::timeout, this, std::move(fn));
  t->start();
}

}  // namespace kestrun::app
