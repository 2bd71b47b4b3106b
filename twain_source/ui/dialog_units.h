// Dialog templates are laid out in dialog units: a quarter of the font's average character width
// across and an eighth of its height down. Every window of the source is sized through these,
// from the font the window actually shows, so the layout keeps its proportions on any screen.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace orvel::twain::ui {

// The dialogs' font: 8 points, the system's sans-serif face standing in for "MS Sans Serif".
QFont dialogFont();

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int x(int units) const { return (units * baseX_ + 2) / 4; }
  int y(int units) const { return (units * baseY_ + 4) / 8; }
  QSize size(int width, int height) const { return {x(width), y(height)}; }
  QRect rect(int left, int top, int width, int height) const {
    return {x(left), y(top), x(width), y(height)};
  }

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }

 private:
  int baseX_;  // average character width in pixels
  int baseY_;  // character height in pixels
};

}  // namespace orvel::twain::ui
