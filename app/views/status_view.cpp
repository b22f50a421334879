#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/profile.hpp"
#include "views/views.hpp"

namespace kestrun::app {

namespace {
constexpr int spacing = 10, margin = 20, windowWidth = 380;
}

StatusView::StatusView() {
  auto* col = new QVBoxLayout(this);
  col->setSpacing(spacing);
  col->setContentsMargins(margin, margin, margin, margin);
  controls_ = new QWidget;
  col->addWidget(controls_);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  col->addWidget(divider);
  auto* note = new QLabel(QString::fromUtf8(platform::current().statusNote.data(), qsizetype(platform::current().statusNote.size())));
  note->setWordWrap(true);
  QFont small = note->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  note->setFont(small);
  note->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(note);
  // The stack is windowWidth wide whatever its lines need.
  auto* strut = new QWidget;
  strut->setFixedSize(windowWidth - 2 * margin, 0);
  col->addWidget(strut);
}

void StatusView::redraw(const std::vector<MenuItem>& items, const ChooseFn& choose) {
  if (items == shown_) return;
  shown_ = items;
  QWidget* fresh = controlsWidget(items, choose);
  layout()->replaceWidget(controls_, fresh);
  controls_->deleteLater();
  controls_ = fresh;
  adjustSize();
}

}  // namespace kestrun::app
