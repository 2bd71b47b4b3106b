// "Preview: Select Scan Area" (dialog 114): the last preview of the whole bed with inch rulers,
// and the scan area drawn over it, moved and resized with the mouse or the keyboard.
//
// Coordinates: the selection is kept in pixels of the preview frame, as its mouse events give
// them (origin at the frame's outer top-left corner). The frame's inside is w x h pixels (its
// size minus its 1-pixel border on each side); x pixels stand for x * W / w hundredths of an
// inch and y pixels for y * L / h, W and L being the bed's width and length, truncated both ways.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <string>

#include "flow/scan_settings.h"

class QLineEdit;

namespace orvel::twain::ui {

struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Between frame pixels and 1/100 inch.
struct BedScale {
  int bedWidth;     // W, 1/100 inch
  int bedLength;    // L, 1/100 inch
  int innerWidth;   // w, pixels
  int innerHeight;  // h, pixels
  int toUnitsX(int px) const { return px * bedWidth / innerWidth; }
  int toUnitsY(int py) const { return py * bedLength / innerHeight; }
  int toPixelsX(int units) const { return units * innerWidth / bedWidth; }
  int toPixelsY(int units) const { return units * innerHeight / bedLength; }
};

// The parts of the selection a pointer can take hold of, in the order they are tested: the
// corners and edge middles clockwise from the top-right corner, then the whole rectangle.
enum class Zone {
  None = -1,
  TopRight = 0,
  Right = 1,
  BottomRight = 2,
  Bottom = 3,
  BottomLeft = 4,
  Left = 5,
  TopLeft = 6,
  Top = 7,
  Inside = 8,
};

// The smallest selection side, in pixels.
inline constexpr int kMinSelection = 25;
// Handles are squares of this side centred on the corners and edge middles.
inline constexpr int kHandleSize = 10;

// The handle point of a corner or edge zone.
QPoint zonePoint(const PixelRect& selection, Zone zone);
Zone hitZone(const PixelRect& selection, QPoint pointer);

// The selection after the pointer moved with the button held on `zone`: edges follow the pointer
// within the frame's inside (w x h) and keep kMinSelection apart; the whole rectangle moves by
// the pointer's displacement since `last` and stays inside.
PixelRect dragSelection(const PixelRect& selection, Zone zone, QPoint pointer, QPoint last,
                        int innerWidth, int innerHeight);

PixelRect toPixels(const PreviewArea& area, const BedScale& scale);

// The area an accepted selection stands for. A selection that was only moved keeps the area's
// width (height) in 1/100 inch exactly, whatever the truncations of the pixel scale: the
// difference is shared out on both sides, and put on the left when the right would pass the
// bed's far edge.
PreviewArea acceptedArea(const PreviewArea& previous, const PixelRect& start,
                         const PixelRect& selection, const BedScale& scale);

// The preview as shown: each pixel through the correction tables, in the current image type
// (1 bit: white where the corrected green exceeds 127; 8 bits: the corrected green as grey;
// otherwise each colour through its own table).
QImage displayForm(const QImage& preview, const CorrectionTables& tables, int bitsPerPixel);

// A preview file as a 24-bit image (top row first); a null image when it cannot be read.
QImage loadPreviewFile(const std::string& path);

// The preview with the selection (control 1013).
class PreviewFrame : public QWidget {
  Q_OBJECT
 public:
  PreviewFrame(QWidget* parent, QImage display);

  const PixelRect& selection() const { return selection_; }
  void setSelection(const PixelRect& selection);
  int innerWidth() const { return width() - 2; }
  int innerHeight() const { return height() - 2; }
  bool hasImage() const { return !display_.isNull(); }
  // How many times the preview has been scaled to the frame: once per frame size, never per move.
  int scaleCount() const { return scaleCount_; }
  Zone zone() const { return zone_; }

 signals:
  void selectionChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void moveSelectionTo(const PixelRect& next);
  const QPixmap& scaledPreview();

  QImage display_;
  QPixmap scaled_;
  int scaleCount_ = 0;
  PixelRect selection_;
  Zone zone_ = Zone::None;
  QPoint last_;
};

// An inch ruler (controls 1014 and 1015): inches counted from the right-hand edge across, from
// the top down.
class InchRuler : public QWidget {
 public:
  InchRuler(QWidget* parent, Qt::Orientation orientation, int bedExtent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Orientation orientation_;
  int bedExtent_;  // 1/100 inch
};

class CSelectRect : public QDialog {
  Q_OBJECT
 public:
  // `settings` gives the area, the correction tables and the image type; `previewFile` the last
  // preview (a missing file leaves the frame grey).
  CSelectRect(QWidget* parent, const SourceSettings& settings, const ScannerAbility& ability,
              const std::string& previewFile);

  PreviewFrame* frame() const { return frame_; }
  const BedScale& scale() const { return scale_; }
  const PixelRect& startSelection() const { return start_; }
  // The area the current selection stands for, as OK stores it.
  PreviewArea selectedArea(const PreviewArea& previous) const;

 private:
  void showSize();

  BedScale scale_{};
  PreviewArea previous_;
  PreviewFrame* frame_ = nullptr;
  PixelRect start_;
  QLineEdit* widthField_ = nullptr;
  QLineEdit* heightField_ = nullptr;
};

}  // namespace orvel::twain::ui
