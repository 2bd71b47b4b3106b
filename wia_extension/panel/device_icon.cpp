/*
 * Draws the scanner icon on a 32-unit grid, scaled to the requested square size, over a
 * transparent background.
 */
#include "panel/device_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace orvel::wiapanel {

QImage drawDeviceIcon(uint32_t size) {
  // A size of zero or above 1024 yields a null image, and callers treat that as no icon.
  if (size == 0 || size > kMaxIconSize) return {};
  const int s = static_cast<int>(size);
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The scale maps the 32-unit grid onto the image. At size 64 the factor is 2, so the
  // 28-unit-wide body spans 56 px.
  p.scale(s / 32.0, s / 32.0);
  // The card, half out of the slot.
  p.setPen(QPen(QColor(0x50, 0x60, 0x70), 0.8));
  p.setBrush(QColor(0xFA, 0xFA, 0xF5));
  p.drawRoundedRect(QRectF(8, 3, 16, 14), 1.2, 1.2);
  p.setPen(QPen(QColor(0x2A, 0x7A, 0xC0), 1.2));
  p.drawLine(QPointF(11, 7), QPointF(21, 7));
  p.drawLine(QPointF(11, 10), QPointF(18, 10));
  // The scanner's body with its slot and the status lamp.
  QLinearGradient body(0, 12, 0, 29);
  body.setColorAt(0, QColor(0x6B, 0x77, 0x84));
  body.setColorAt(1, QColor(0x33, 0x3B, 0x45));
  p.setPen(QPen(QColor(0x22, 0x28, 0x30), 0.8));
  p.setBrush(body);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(2, 13, 28, 15), 3, 3);
  p.drawPath(shape);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x15, 0x18, 0x1C));
  p.drawRoundedRect(QRectF(6, 15.5, 20, 2.2), 1, 1);
  p.setBrush(QColor(0x4C, 0xD9, 0x64));
  p.drawEllipse(QPointF(25.5, 24), 1.4, 1.4);
  return image;
}

}  // namespace orvel::wiapanel
