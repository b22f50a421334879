#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "platform/qr_image.hpp"
#include "views/views.hpp"

namespace kestrun::app {

namespace {
constexpr int qrSide = 300, spacing = 16, windowWidth = 400;
}

PairView::PairView(std::shared_ptr<Model> model) : model_(std::move(model)) {
  auto* col = new QVBoxLayout(this);
  col->setSpacing(spacing);
  col->setAlignment(Qt::AlignHCenter);

  stack_ = new QWidget;
  stack_->setFixedSize(qrSide, qrSide);
  auto* layers = new QStackedLayout(stack_);
  image_ = new QLabel;
  image_->setFixedSize(qrSide, qrSide);
  image_->setAutoFillBackground(true);
  QPalette white = image_->palette();
  white.setColor(QPalette::Window, Qt::white);
  image_->setPalette(white);
  busy_ = new QWidget;
  auto* busyCol = new QVBoxLayout(busy_);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // indeterminate
  bar->setTextVisible(false);
  busyCol->addWidget(bar, 0, Qt::AlignVCenter);
  layers->addWidget(busy_);
  layers->addWidget(image_);
  col->addWidget(stack_, 0, Qt::AlignHCenter);

  auto* text = new QLabel("On your phone, open Kestrun and choose Pair a Computer, or scan with the camera.");
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  col->addWidget(text);

  // How long the phone stays paired; a change shows a fresh code for it.
  auto* forRow = new QHBoxLayout;
  forRow->addStretch();
  forRow->addWidget(new QLabel("Pair for:"));
  auto* pairFor = new QComboBox;
  constexpr std::chrono::seconds day{24 * 3600};
  pairFor->addItem("Always", QVariant::fromValue<qlonglong>(0));
  pairFor->addItem("1 day", QVariant::fromValue<qlonglong>(day.count()));
  pairFor->addItem("1 week", QVariant::fromValue<qlonglong>(7 * day.count()));
  pairFor->setCurrentIndex(std::max(0, pairFor->findData(QVariant::fromValue<qlonglong>(model_->pairFor().count()))));
  connect(pairFor, &QComboBox::activated, this, [this, pairFor](int i) {
    model_->pairFor(std::chrono::seconds(pairFor->itemData(i).toLongLong()));
  });
  forRow->addWidget(pairFor);
  forRow->addStretch();
  col->addLayout(forRow);

  countdown_ = new QLabel;
  countdown_->setAlignment(Qt::AlignHCenter);
  countdown_->setGraphicsEffect(new QGraphicsOpacityEffect(countdown_));
  col->addWidget(countdown_);
  // The stack is windowWidth wide whatever its lines need.
  auto* strut = new QWidget;
  QMargins m = col->contentsMargins();
  strut->setFixedSize(windowWidth - m.left() - m.right(), 0);
  col->addWidget(strut);

  auto* tick = new QTimer(this);
  tick->setInterval(1000);
  connect(tick, &QTimer::timeout, this, [this] { redraw(); });
  tick->start();
  redraw();
}

void PairView::redraw() {
  const std::string& invite = model_->invite();
  if (invite != shownInvite_) {
    shownInvite_ = invite;
    QImage qr = qrImage(invite);
    auto* layers = static_cast<QStackedLayout*>(stack_->layout());
    if (qr.isNull()) {
      image_->clear();
      layers->setCurrentWidget(busy_);
    } else {
      // Nearest neighbour: the modules keep hard edges.
      image_->setPixmap(QPixmap::fromImage(qr.scaled(qrSide, qrSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
      layers->setCurrentWidget(image_);
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(model_->expires() - Model::Clock::now()).count();
  countdown_->setText(QString("Expires in %1 seconds").arg(left > 0 ? left : 0));
  static_cast<QGraphicsOpacityEffect*>(countdown_->graphicsEffect())->setOpacity(invite.empty() ? 0.0 : 1.0);
}

}  // namespace kestrun::app
