/*
 * Implements the scan-area selection dialog. It reads the preview BMP into a 24-bit QImage, passes
 * each pixel through the settings' correction tables for display, and shows the result in a
 * PreviewFrame with two InchRulers beside it. The frame keeps the selection in frame pixels,
 * updates it from mouse drags and arrow keys through hitZone and dragSelection, and emits
 * selectionChanged after each change. The dialog answers that signal with showSize, which converts
 * through acceptedArea into 1/100 inch. BedScale converts both ways with truncating integer
 * division. acceptedArea makes up for that loss, so an area that was only moved keeps its stored
 * size.
 */
#include "select_rect.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "dialog_units.h"
#include "orvel/imaging/bmp_file.h"

namespace orvel::twain::ui {
namespace {

// hitZone tests the zones in this order: corners before the edge middles next to them, and every
// handle before Inside. A handle reaches kHandleSize/2 pixels outside the rectangle, so near an
// edge the handle wins.
constexpr Zone kHandleZones[] = {Zone::TopRight,   Zone::Right, Zone::BottomRight, Zone::Bottom,
                                 Zone::BottomLeft, Zone::Left,  Zone::TopLeft,     Zone::Top};

// Halves while rounding toward negative infinity: 5 gives 2, -5 gives -3, -4 gives -2. A plain d /
// 2 truncates toward zero and would give -2 for -5.
int floorHalf(int d) { return d >= 0 ? d / 2 : -((1 - d) / 2); }

// Each corner and its opposite corner share a diagonal cursor; Inside shows the move cursor; None
// shows the arrow.
Qt::CursorShape cursorFor(Zone zone) {
  switch (zone) {
    case Zone::TopRight:
    case Zone::BottomLeft:
      return Qt::SizeBDiagCursor;
    case Zone::Right:
    case Zone::Left:
      return Qt::SizeHorCursor;
    case Zone::BottomRight:
    case Zone::TopLeft:
      return Qt::SizeFDiagCursor;
    case Zone::Bottom:
    case Zone::Top:
      return Qt::SizeVerCursor;
    case Zone::Inside:
      return Qt::SizeAllCursor;
    case Zone::None:
      break;
  }
  return Qt::ArrowCursor;
}

const QColor kRulerBackground(200, 220, 220);
const QColor kFrameBackground(128, 128, 128);

// The inch numbers fill the upper half of a ruler.
QFont rulerFont(int thickness) {
  QFont font = dialogFont();
  font.setPixelSize(std::max(7, thickness / 2));
  return font;
}

}  // namespace

// The middles are truncated averages; Inside and None both give the centre point.
QPoint zonePoint(const PixelRect& s, Zone zone) {
  const int midX = (s.left + s.right) / 2;
  const int midY = (s.top + s.bottom) / 2;
  switch (zone) {
    case Zone::TopRight:
      return {s.right, s.top};
    case Zone::Right:
      return {s.right, midY};
    case Zone::BottomRight:
      return {s.right, s.bottom};
    case Zone::Bottom:
      return {midX, s.bottom};
    case Zone::BottomLeft:
      return {s.left, s.bottom};
    case Zone::Left:
      return {s.left, midY};
    case Zone::TopLeft:
      return {s.left, s.top};
    case Zone::Top:
      return {midX, s.top};
    case Zone::Inside:
    case Zone::None:
      break;
  }
  return {midX, midY};
}

// A handle's box spans c - 5 to c + 4 on each axis, matching the squares paintEvent draws. Inside
// is half-open, so the right and bottom edge pixels count as outside when no handle covers them.
Zone hitZone(const PixelRect& s, QPoint p) {
  for (Zone zone : kHandleZones) {
    const QPoint c = zonePoint(s, zone);
    const QRect box(c.x() - kHandleSize / 2, c.y() - kHandleSize / 2, kHandleSize, kHandleSize);
    if (box.contains(p)) return zone;
  }
  if (p.x() >= s.left && p.x() < s.right && p.y() >= s.top && p.y() < s.bottom) return Zone::Inside;
  return Zone::None;
}

// Each edge zone moves only its own edges, so a corner's two calls work on separate axes and their
// order does not matter.
PixelRect dragSelection(const PixelRect& s, Zone zone, QPoint pointer, QPoint last, int w, int h) {
  PixelRect r = s;
  const int px = pointer.x();
  const int py = pointer.y();
  // The pointer is clamped into 0..w first, and the minimum size is applied last, so the minimum
  // size wins over the frame edge. With right 100, a pointer at -10 gives left 0; a pointer at 90
  // gives min(75, 90) = 75.
  auto moveLeft = [&] { r.left = std::min(r.right - kMinSelection, std::max(px, 0)); };
  auto moveRight = [&] { r.right = std::max(r.left + kMinSelection, std::min(px, w)); };
  auto moveTop = [&] { r.top = std::min(r.bottom - kMinSelection, std::max(py, 0)); };
  auto moveBottom = [&] { r.bottom = std::max(r.top + kMinSelection, std::min(py, h)); };
  switch (zone) {
    case Zone::TopRight:
      moveTop();
      moveRight();
      break;
    case Zone::Right:
      moveRight();
      break;
    case Zone::BottomRight:
      moveBottom();
      moveRight();
      break;
    case Zone::Bottom:
      moveBottom();
      break;
    case Zone::BottomLeft:
      moveBottom();
      moveLeft();
      break;
    case Zone::Left:
      moveLeft();
      break;
    case Zone::TopLeft:
      moveTop();
      moveLeft();
      break;
    case Zone::Top:
      moveTop();
      break;
    // Both edges move by the same displacement and are clamped to matching limits, so the width is
    // kept as long as `s` lay inside the frame. With w 200, a selection 150..190 and dx +20 gives
    // 160..200.
    case Zone::Inside: {
      const int dx = px - last.x();
      const int dy = py - last.y();
      const int width = s.width();
      const int height = s.height();
      r.left = std::max(0, std::min(w - width, s.left + dx));
      r.right = std::min(w, std::max(width, s.right + dx));
      r.top = std::max(0, std::min(h - height, s.top + dy));
      r.bottom = std::min(h, std::max(height, s.bottom + dy));
      break;
    }
    case Zone::None:
      break;
  }
  return r;
}

// Truncates, so the pixel edges can stand slightly inside the stored area. With W 850 and w 200,
// 360 becomes 84 pixels, and 84 pixels read back as only 357.
PixelRect toPixels(const PreviewArea& a, const BedScale& scale) {
  return {scale.toPixelsX(a.left), scale.toPixelsY(a.top), scale.toPixelsX(a.right),
          scale.toPixelsY(a.bottom)};
}

// Starts from `previous`, so an axis whose pixel edges did not change keeps its stored values
// exactly, instead of round-tripping through the truncating scale.
PreviewArea acceptedArea(const PreviewArea& previous, const PixelRect& start, const PixelRect& sel,
                         const BedScale& scale) {
  PreviewArea a = previous;
  const int left = scale.toUnitsX(sel.left);
  const int right = scale.toUnitsX(sel.right);
  const int top = scale.toUnitsY(sel.top);
  const int bottom = scale.toUnitsY(sel.bottom);

  // A resized axis simply takes both converted edges.
  if (sel.width() != start.width()) {
    a.left = left;
    a.right = right;
  } else if (sel.left != start.left) {
    // `d` is how much the converted width differs from the stored one. Take W 850, w 200 and a
    // stored area of 100..460 (23..108 pixels). Moved 10 pixels to 33..118, it converts to
    // 140..501, so d = -1 and half = -1. The right edge stays 501 and the left becomes 141, giving
    // a width of 360 again.
    const int d = (previous.right - previous.left) - (right - left);
    const int half = floorHalf(d);
    if (right + d - half < scale.bedWidth) {
      a.right = right + d - half;
      a.left = left - half;
    } else {
      a.right = right + half;
      a.left = left + half - d;
    }
  }

  if (sel.height() != start.height()) {
    a.top = top;
    a.bottom = bottom;
  } else if (sel.top != start.top) {
    const int d = (previous.bottom - previous.top) - (bottom - top);
    const int half = floorHalf(d);
    a.bottom = bottom + d - half;
    a.top = top - half;
  }
  return a;
}

// Expects the 3-byte-per-pixel form that loadPreviewFile returns; in RGB888 the bytes are red,
// green, blue, so table 0 handles red and table 2 handles blue. The 1-bit and 8-bit forms use only
// the green channel and its table.
QImage displayForm(const QImage& preview, const CorrectionTables& t, int bitsPerPixel) {
  if (preview.isNull()) return {};
  QImage out(preview.size(), QImage::Format_RGB888);
  for (int y = 0; y < preview.height(); ++y) {
    const uint8_t* in = preview.constScanLine(y);
    uint8_t* o = out.scanLine(y);
    for (int x = 0; x < preview.width(); ++x, in += 3, o += 3) {
      if (bitsPerPixel == 1) {
        const uint8_t v = t[1][in[1]] > 127 ? 255 : 0;
        o[0] = o[1] = o[2] = v;
      } else if (bitsPerPixel == 8) {
        o[0] = o[1] = o[2] = t[1][in[1]];
      } else {
        o[0] = t[0][in[0]];
        o[1] = t[1][in[1]];
        o[2] = t[2][in[2]];
      }
    }
  }
  return out;
}

// Returns a null image when the file cannot be opened, the sizes are not positive, the depth is
// not 24, 8 or 1, memory runs out, or fewer rows are read than the height.
QImage loadPreviewFile(const std::string& path) {
  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  // The preview was written by this process a moment ago: no reason to wait for it.
  file.setOpenRetryLimit(std::chrono::milliseconds(0));
  if (!file.Open(path)) return {};
  const int32_t width = file.width();
  const int32_t height = file.height();
  const uint16_t bits = file.bitsPerPixel();
  const std::size_t rowBytes = file.pixelRowBytes();
  if (width <= 0 || height <= 0 || rowBytes == 0) return {};
  if (bits != 24 && bits != 8 && bits != 1) return {};
  std::vector<uint8_t> rows;
  try {
    rows.resize(rowBytes * static_cast<std::size_t>(height));
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (file.ReadPixelRows(0, height, rows) != static_cast<uint32_t>(height)) return {};

  const auto palette = file.palette();  // blue, green, red, reserved
  // Palette entries are stored blue, green, red, reserved, so they are swapped into red, green,
  // blue order. An index whose entry is missing becomes a grey of the index's own value.
  auto paletteColour = [&](unsigned index, uint8_t* o) {
    if (index * 4 + 2 < palette.size()) {
      o[0] = palette[index * 4 + 2];
      o[1] = palette[index * 4 + 1];
      o[2] = palette[index * 4];
    } else {
      o[0] = o[1] = o[2] = static_cast<uint8_t>(index);
    }
  };
  QImage image(width, height, QImage::Format_RGB888);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = rows.data() + rowBytes * static_cast<std::size_t>(y);
    uint8_t* o = image.scanLine(y);
    for (int32_t x = 0; x < width; ++x, o += 3) {
      if (bits == 24)
        std::copy_n(in + 3 * x, 3, o);
      else if (bits == 8)
        paletteColour(in[x], o);
      else
        paletteColour((in[x / 8] >> (7 - x % 8)) & 1u, o);
    }
  }
  return image;
}

// ---- PreviewFrame --------------------------------------------------------------------------

PreviewFrame::PreviewFrame(QWidget* parent, QImage display)
    : QWidget(parent), display_(std::move(display)) {
  // The object name carries the control number, and the same holds for the other controls below.
  setObjectName(QStringLiteral("1013"));
  // Tracking delivers moves without a pressed button, which mouseMoveEvent uses for the hover zone
  // and the cursor.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("Scan area"));
  setAccessibleDescription(
      QStringLiteral("Arrow keys move the area; Shift with the arrow keys resizes it."));
}

// Repaints the whole frame and emits selectionChanged even when the selection did not change.
void PreviewFrame::setSelection(const PixelRect& selection) {
  selection_ = selection;
  update();
  emit selectionChanged();
}

void PreviewFrame::moveSelectionTo(const PixelRect& next) {
  if (next == selection_) return;
  // Only the old and the new outline with their handles are redrawn.
  const int m = kHandleSize / 2 + 2;
  const QRect before(QPoint(selection_.left, selection_.top),
                     QPoint(selection_.right, selection_.bottom));
  const QRect after(QPoint(next.left, next.top), QPoint(next.right, next.bottom));
  selection_ = next;
  update(before.united(after).adjusted(-m, -m, m, m));
  emit selectionChanged();
}

// The preview is scaled without keeping its aspect ratio, because the dialog already gives the
// frame the bed's proportions. An empty frame size keeps the last pixmap.
const QPixmap& PreviewFrame::scaledPreview() {
  const QSize inner(innerWidth(), innerHeight());
  if (scaled_.size() != inner && inner.isValid()) {
    scaled_ =
        QPixmap::fromImage(display_.scaled(inner, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    ++scaleCount_;
  }
  return scaled_;
}

void PreviewFrame::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setClipRegion(event->region());
  p.setPen(palette().color(QPalette::Dark));
  // A 1-pixel border, which is why the inside starts at (1, 1) and is two pixels smaller each way.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  const QRect inner(1, 1, innerWidth(), innerHeight());
  p.fillRect(inner, kFrameBackground);
  if (hasImage()) p.drawPixmap(inner.topLeft(), scaledPreview());

  // Over the image the outline and handles mask it with the inverse of their colours, so they
  // show on any picture: the red dots take the red out, the white handles turn black.
  if (hasImage()) p.setCompositionMode(QPainter::RasterOp_NotSourceAndDestination);
  QPen pen(QColor(255, 0, 0));
  pen.setStyle(Qt::DotLine);
  pen.setWidth(0);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const PixelRect& s = selection_;
  // The dotted outline sits 2 pixels inside the selection's left and top edges and 1 pixel inside
  // its right and bottom edges.
  p.drawRect(QRect(QPoint(s.left + 2, s.top + 2), QPoint(s.right - 1, s.bottom - 1)));
  p.setBrush(QColor(255, 255, 255));
  for (Zone zone : kHandleZones) {
    const QPoint c = zonePoint(s, zone);
    // A cosmetic pen adds one pixel to drawRect's width and height, so side kHandleSize - 1 covers
    // exactly the kHandleSize box that hitZone tests.
    p.drawRect(c.x() - kHandleSize / 2, c.y() - kHandleSize / 2, kHandleSize - 1, kHandleSize - 1);
  }
}

void PreviewFrame::mousePressEvent(QMouseEvent* event) {
  // Only the left button starts a drag; other buttons leave the zone as it was.
  if (event->button() != Qt::LeftButton) return;
  last_ = event->position().toPoint();
  // The pointer has normally been over the zone before; a press where it has not (the window
  // came up under it) takes hold of what lies under it.
  zone_ = hitZone(selection_, last_);
  setFocus(Qt::MouseFocusReason);
}

void PreviewFrame::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Without the left button held, a move only updates the hover zone and the cursor.
  if (!(event->buttons() & Qt::LeftButton)) {
    zone_ = hitZone(selection_, pos);
    setCursor(cursorFor(zone_));
    return;
  }
  if (zone_ == Zone::None) return;
  moveSelectionTo(dragSelection(selection_, zone_, pos, last_, innerWidth(), innerHeight()));
  // Updated after each step, so an Inside drag moves by the displacement since the previous event,
  // not since the press.
  last_ = pos;
}

void PreviewFrame::keyPressEvent(QKeyEvent* event) {
  int dx = 0;
  int dy = 0;
  switch (event->key()) {
    case Qt::Key_Left:
      dx = -1;
      break;
    case Qt::Key_Right:
      dx = 1;
      break;
    case Qt::Key_Up:
      dy = -1;
      break;
    case Qt::Key_Down:
      dy = 1;
      break;
    default:
      // Keys other than the arrows, such as Tab or Enter, go to the default handling.
      QWidget::keyPressEvent(event);
      return;
  }
  const int w = innerWidth();
  const int h = innerHeight();
  PixelRect next = selection_;
  if (event->modifiers() & Qt::ShiftModifier) {
    // Resizing takes the right or bottom edge, under the same limits as a drag.
    if (dx != 0)
      next = dragSelection(next, Zone::Right, {selection_.right + dx, 0}, {}, w, h);
    else
      next = dragSelection(next, Zone::Bottom, {0, selection_.bottom + dy}, {}, w, h);
  } else {
    // With `last` at the origin, the pointer {dx, dy} is itself the displacement, so each key
    // press moves the area one pixel.
    next = dragSelection(next, Zone::Inside, {dx, dy}, {0, 0}, w, h);
  }
  moveSelectionTo(next);
}

// ---- InchRuler -----------------------------------------------------------------------------

InchRuler::InchRuler(QWidget* parent, Qt::Orientation orientation, int bedExtent)
    : QWidget(parent), orientation_(orientation), bedExtent_(std::max(bedExtent, 1)) {}

// Draws a tick for every inch, one more than the bed holds, and the clip hides any tick beyond the
// border. Tick n lies n * (length - 6) * 100 / extent pixels from the start: with extent 850 and
// length 206 that is 23 pixels an inch, and there are 9 inches.
void InchRuler::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width();
  const int h = height();
  // A sunken 2-pixel border.
  p.setPen(palette().color(QPalette::Dark));
  p.drawLine(0, 0, w - 1, 0);
  p.drawLine(0, 0, 0, h - 1);
  p.setPen(palette().color(QPalette::Shadow));
  p.drawLine(1, 1, w - 2, 1);
  p.drawLine(1, 1, 1, h - 2);
  p.setPen(palette().color(QPalette::Light));
  p.drawLine(0, h - 1, w - 1, h - 1);
  p.drawLine(w - 1, 0, w - 1, h - 1);
  p.fillRect(QRect(2, 2, w - 3, h - 3), kRulerBackground);
  p.setClipRect(QRect(2, 2, w - 3, h - 3));

  const bool across = orientation_ == Qt::Horizontal;
  const int length = across ? w : h;
  const int thickness = across ? h : w;
  p.setFont(rulerFont(thickness));
  const QFontMetrics metrics(p.font());
  const int inches = bedExtent_ / 100 + 1;
  // A white pass and then a black pass offset by one pixel give the marks an engraved look.
  for (const QColor& colour : {QColor(255, 255, 255), QColor(0, 0, 0)}) {
    const int shift = colour == QColor(0, 0, 0) ? 1 : 0;
    p.setPen(colour);
    for (int n = 0; n <= inches; ++n) {
      const int step = n * (length - 6) * 100 / bedExtent_;
      // The numbers are padded to two characters; the vertical ruler trims the padding and aligns
      // them to the right.
      const QString number = QString::asprintf("%2d", n);
      if (across) {
        // Inches are counted from the right-hand border, where cards lie.
        const int x = w - step + shift;
        p.drawLine(x, h / 2 + shift, x, h - 1);
        if (n >= 1) {
          const int advance = metrics.horizontalAdvance(number);
          p.drawText(QRect(x - 1 - advance, shift, advance, h / 2),
                     Qt::AlignRight | Qt::AlignVCenter, number);
        }
      } else {
        const int y = step + shift;
        p.drawLine(w / 2 + shift, y, w - 1, y);
        if (n >= 1)
          p.drawText(QRect(shift, y - metrics.height(), w / 2 + 4, metrics.height()),
                     Qt::AlignRight | Qt::AlignBottom, number.trimmed());
      }
    }
  }
}

// ---- CSelectRect ---------------------------------------------------------------------------

CSelectRect::CSelectRect(QWidget* parent, const SourceSettings& settings,
                         const ScannerAbility& ability, const std::string& previewFile)
    : QDialog(parent) {
  setObjectName(QStringLiteral("114"));
  setWindowTitle(QStringLiteral("Preview: Select Scan Area"));
  setFont(dialogFont());
  const DialogUnits du(font());
  // Clamped to at least 1, so a zero ability cannot divide by zero in the scale or in the frame
  // height.
  const int bedWidth = std::max<int>(ability.maxWidth, 1);
  const int bedLength = std::max<int>(ability.maxLength, 1);

  // The preview frame takes the bed's proportions, keeping its width.
  QRect frameRect = du.rect(7, 19, 135, 236);
  // The height follows the bed: a frame 200 pixels wide over a bed of 850 by 1100 becomes 258
  // pixels high.
  frameRect.setHeight(frameRect.width() * bedLength / bedWidth);
  scale_ = {bedWidth, bedLength, frameRect.width() - 2, frameRect.height() - 2};

  auto* across = new InchRuler(this, Qt::Horizontal, bedWidth);
  across->setObjectName(QStringLiteral("1014"));
  across->setGeometry(frameRect.left(), du.y(7), frameRect.width(), du.y(12));
  auto* down = new InchRuler(this, Qt::Vertical, bedLength);
  down->setObjectName(QStringLiteral("1015"));
  down->setGeometry(frameRect.right() + 1, frameRect.top(), du.x(12), frameRect.height());
  auto* unit = new QLabel(QStringLiteral("In."), this);
  unit->setGeometry(down->x(), du.y(7), du.x(16), du.y(12));

  QImage preview = loadPreviewFile(previewFile);
  frame_ = new PreviewFrame(
      this, displayForm(preview, settings.tables, settings.scan.parameter.bitsPerPixel));
  frame_->setGeometry(frameRect);
  // `previous_` and `start_` keep the area and its pixels as the dialog opened; acceptedArea
  // compares against them to tell a move from a resize.
  previous_ = settings.preview;
  start_ = toPixels(settings.preview, scale_);
  frame_->setSelection(start_);

  const int y0 = frameRect.bottom() + 1 + du.y(6);
  auto* title = new QLabel(QStringLiteral("Scan Area (In.)"), this);
  title->setGeometry(du.x(7), y0, du.x(80), du.y(9));
  const int y1 = y0 + du.y(12);
  auto* widthLabel = new QLabel(QStringLiteral("Width"), this);
  widthLabel->setGeometry(du.x(7), y1 + du.y(2), du.x(22), du.y(9));
  widthField_ = new QLineEdit(this);
  widthField_->setObjectName(QStringLiteral("1085"));
  widthField_->setReadOnly(true);
  widthField_->setGeometry(du.x(30), y1, du.x(36), du.y(12));
  widthLabel->setBuddy(widthField_);
  auto* heightLabel = new QLabel(QStringLiteral("Height"), this);
  heightLabel->setGeometry(du.x(76), y1 + du.y(2), du.x(24), du.y(9));
  heightField_ = new QLineEdit(this);
  heightField_->setObjectName(QStringLiteral("1086"));
  heightField_->setReadOnly(true);
  heightField_->setGeometry(du.x(102), y1, du.x(36), du.y(12));
  heightLabel->setBuddy(heightField_);

  const int y2 = y1 + du.y(20);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setDefault(true);
  ok->setGeometry(du.x(50), y2, du.x(50), du.y(14));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("2"));
  cancel->setGeometry(du.x(104), y2, du.x(50), du.y(14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // The dialog keeps at least 348 dialog units of height, or more when the controls reach further
  // down.
  setFixedSize(du.x(164), std::max(du.y(348), y2 + du.y(14) + du.y(7)));
  setTabOrder(frame_, ok);
  setTabOrder(ok, cancel);
  frame_->setFocus();

  // Connected after the first setSelection, so the fields are filled by the explicit call below.
  connect(frame_, &PreviewFrame::selectionChanged, this, &CSelectRect::showSize);
  showSize();
}

// The size OK would store: an area only moved keeps its exact size, where the truncated pixel
// scale alone would show a 3.60 in card as 3.62 in.
void CSelectRect::showSize() {
  const PreviewArea a = selectedArea(previous_);
  // Hundredths become inches with two decimals: 360 is shown as 3.60.
  widthField_->setText(QString::asprintf("%2.2f", (a.right - a.left) / 100.0));
  heightField_->setText(QString::asprintf("%2.2f", (a.bottom - a.top) / 100.0));
}

// Always compared with the selection as the dialog opened, not with any intermediate position.
PreviewArea CSelectRect::selectedArea(const PreviewArea& previous) const {
  return acceptedArea(previous, start_, frame_->selection(), scale_);
}

}  // namespace orvel::twain::ui
