#include "platform/qt_queues.hpp"

#include <QTimer>

namespace kestrun::app {

QtQueues::QtQueues() {
  // The wake-up runs on whichever thread posts, under the hand-over's lock;
  // the drain runs on this object's thread, the GUI thread. Neither runs
  // once this object has gone: Qt drops an invocation still queued for it,
  // and the destructor closes the hand-over first.
  handoff_ = std::make_shared<PostedWork>([this] {
    QMetaObject::invokeMethod(this, [this] { handoff_->Drain(); }, Qt::QueuedConnection);
  });
  workers_ = std::make_unique<WorkerPool>();
}

QtQueues::~QtQueues() {
  workers_.reset();
  handoff_->Close();
}

void QtQueues::Every(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto* t = new QTimer(this);
  t->setInterval(interval);
  QObject::connect(t, &QTimer::timeout, this, std::move(fn));
  t->start();
}

}  // namespace kestrun::app
