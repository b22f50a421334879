#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "views/views.hpp"

namespace kestrun::app {

namespace {

// The colours a test looks for where the icon sits.
constexpr QRgb onlineColour = 0xff2e9d4b;   // green
constexpr QRgb offlineColour = 0xff8c8c8c;  // grey
constexpr QRgb slashColour = 0xffd03030;    // red
constexpr QRgb connectedColour = 0xff2f6fd0;  // blue

QPixmap draw(TrayState state, int side) {
  const bool online = state != TrayState::offline;
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal m = side * 0.08, d = side - 2 * m;
  QRectF disc(m, m, d, d);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgb(state == TrayState::connected ? connectedColour
                              : online                        ? onlineColour
                                                              : offlineColour));
  p.drawEllipse(disc);
  // A globe's meridian and parallels, in white.
  QPen line(Qt::white, side / 16.0);
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(m + d * 0.3, m, d * 0.4, d));
  p.drawLine(QPointF(m, side / 2.0), QPointF(side - m, side / 2.0));
  p.drawLine(QPointF(m + d * 0.1, m + d * 0.28), QPointF(side - m - d * 0.1, m + d * 0.28));
  p.drawLine(QPointF(m + d * 0.1, m + d * 0.72), QPointF(side - m - d * 0.1, m + d * 0.72));
  if (!online) {
    p.setPen(QPen(QColor::fromRgb(slashColour), side / 8.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(m, m), QPointF(side - m, side - m));
  }
  if (state == TrayState::connected) {
    // Someone is on: a solid white centre, told apart by its shape alone.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(side / 2.0, side / 2.0), side * 0.22, side * 0.22);
  }
  return pm;
}

}  // namespace

QIcon trayIcon(TrayState state) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(draw(state, side));
  return icon;
}

}  // namespace kestrun::app
