#include <QApplication>
#include <QLayout>
#include <QScreen>

#include "views/views.hpp"

namespace kestrun::app {

QWidget* Windows::show(const QString& title, const Factory& make) {
  std::unique_ptr<QWidget>& w = open_[title];
  if (!w) {
    w.reset(make());
    // Titled and closable only: no resizing, no minimising.
    w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    w->setWindowTitle(title);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    if (w->layout()) w->layout()->setSizeConstraint(QLayout::SetFixedSize);
    w->adjustSize();
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      QRect r = w->frameGeometry();
      r.moveCenter(s->availableGeometry().center());
      w->move(r.topLeft());
    }
  }
  w->show();
  w->raise();
  w->activateWindow();
  return w.get();
}

}  // namespace kestrun::app
