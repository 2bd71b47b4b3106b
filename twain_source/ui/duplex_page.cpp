/*
 * Builds the Duplex page: five radio buttons in three group boxes, each beside a picture drawn by
 * drawArrangement, where clicking the radio or its picture writes the chosen DuplexMode to the
 * live settings and the settings file at once. showSetting checks the radio of the current
 * DuplexMode when the page is built and again each time it is shown; setChecked emits no clicked
 * signal, so showing the setting writes nothing.
 */
#include "duplex_page.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRadioButton>

#include "core/data_source.h"
#include "dialog_units.h"
#include "page_services.h"

namespace orvel::twain::ui {
namespace {

// A picture that selects its radio button when clicked, as the button's own text would.
class ArrangementPicture : public QLabel {
 public:
  ArrangementPicture(QWidget* parent, QRadioButton* radio) : QLabel(parent), radio_(radio) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Only a left press on an unchecked radio clicks it, so the store runs only for a real change.
    if (event->button() == Qt::LeftButton && !radio_->isChecked()) radio_->click();
  }

 private:
  QRadioButton* radio_;
};

// Landscape cards 8 : 5.
void drawCard(QPainter& p, const QRect& r, const QString& letter) {
  p.setPen(QPen(QColor(64, 64, 64), 1));
  p.setBrush(QColor(255, 255, 255));
  // Shrunk by one pixel so the one-pixel outline stays inside r.
  p.drawRect(r.adjusted(0, 0, -1, -1));
  QFont font = p.font();
  font.setBold(true);
  // The letter is three fifths of the card height, but never under 6 pixels.
  font.setPixelSize(std::max(6, r.height() * 3 / 5));
  p.setFont(font);
  p.setPen(letter == QStringLiteral("T") ? QColor(0, 70, 160) : QColor(160, 40, 0));
  p.drawText(r, Qt::AlignCenter, letter);
}

}  // namespace

int duplexRadioFor(int32_t duplexMode) {
  for (const DuplexChoice& c : kDuplexChoices)
    if (c.duplexMode == duplexMode) return c.radioId;
  // Any mode not in the table shows the two-images radio.
  return 1076;
}

QImage drawArrangement(int32_t duplexMode, int unit) {
  // Example: unit 14 gives cards 22 by 14 and a gap of 7; modes 1 and 3 make a 26 by 32 image,
  // modes 2 and 4 a 48 by 18 one, and any other mode 55 by 18 with the gap between the cards. The
  // 4 extra pixels leave a 2-pixel margin for the outline.
  const int ch = std::max(unit, 8);
  const int cw = ch * 8 / 5;
  const int gap = ch / 2;
  const bool vertical = duplexMode == 1 || duplexMode == 3;
  const bool apart = duplexMode != 1 && duplexMode != 2 && duplexMode != 3 && duplexMode != 4;
  const QSize size =
      vertical ? QSize(cw + 4, 2 * ch + 4) : QSize(2 * cw + (apart ? gap : 0) + 4, ch + 4);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  // Modes 3 and 4 put the back first; the second card takes the other letter.
  const QString first =
      (duplexMode == 3 || duplexMode == 4) ? QStringLiteral("B") : QStringLiteral("T");
  const QString second = first == QStringLiteral("T") ? QStringLiteral("B") : QStringLiteral("T");
  QRect a(2, 2, cw, ch);
  QRect b = vertical ? a.translated(0, ch) : a.translated(cw + (apart ? gap : 0), 0);
  drawCard(p, a, first);
  drawCard(p, b, second);
  if (!apart) {
    // One image: a single outline holds both sides.
    p.setPen(QPen(QColor(0, 0, 0), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(a.united(b).adjusted(-1, -1, 0, 0));
  }
  return image;
}

CDuplexSetting::CDuplexSetting(QWidget* parent, DataSource& source)
    : QWidget(parent), source_(source) {
  setObjectName(QStringLiteral("113"));
  setWindowTitle(QStringLiteral("Duplex"));
  setFont(dialogFont());
  const DialogUnits du(font());
  setMinimumSize(du.size(263, 225));

  auto* intro = new QLabel(
      QStringLiteral("When scanning in duplex mode, the Top(T) and Bottom(B) images should be "
                     "saved as "),
      this);
  intro->setWordWrap(true);
  intro->setGeometry(du.rect(7, 7, 249, 18));

  auto* vertical = new QGroupBox(QStringLiteral("One image: Vertically merged"), this);
  vertical->setGeometry(du.rect(7, 30, 249, 58));
  auto* horizontal = new QGroupBox(QStringLiteral("One image: Horizontally merged"), this);
  horizontal->setGeometry(du.rect(7, 94, 249, 40));
  auto* separate = new QGroupBox(QStringLiteral("Two separate images"), this);
  separate->setGeometry(du.rect(7, 140, 249, 40));

  // Radio and picture places inside their group boxes, in dialog units.
  struct Place {
    QGroupBox* box;
    int x, y;
  };
  // Matched to kDuplexChoices by index, so both must keep the same order and count.
  const Place places[] = {{vertical, 12, 12},
                          {vertical, 132, 12},
                          {horizontal, 12, 12},
                          {horizontal, 132, 12},
                          {separate, 12, 12}};
  // Cards are 14 dialog units high, in pixels of this page's font.
  const int cardHeight = du.y(14);

  auto* group = new QButtonGroup(this);
  for (std::size_t i = 0; i < kDuplexChoices.size(); ++i) {
    const DuplexChoice& c = kDuplexChoices[i];
    const Place& at = places[i];
    auto* radio = new QRadioButton(at.box);
    radio->setObjectName(QString::number(c.radioId));
    radio->setAccessibleName(QString::fromUtf8(c.description));
    const QImage image = drawArrangement(c.duplexMode, cardHeight);
    // Centers the radio's 10 units of height on the picture beside it.
    radio->setGeometry(du.x(at.x), du.y(at.y) + (image.height() - du.y(10)) / 2, du.x(10),
                       du.y(10));
    group->addButton(radio, c.radioId);
    radios_[i] = radio;

    auto* picture = new ArrangementPicture(at.box, radio);
    picture->setObjectName(QString::number(c.bitmapId));
    picture->setPixmap(QPixmap::fromImage(image));
    picture->setGeometry(du.x(at.x + 14), du.y(at.y), image.width(), image.height());
    picture->setToolTip(QString::fromUtf8(c.description));

    // Radio 1077 gets a (default) label after its picture, on the radio's line.
    if (c.radioId == 1077) {
      auto* label = new QLabel(QStringLiteral("(default)"), at.box);
      label->setGeometry(du.x(at.x + 14) + image.width() + du.x(4), radio->y(), du.x(40), du.y(10));
    }
    const int32_t mode = c.duplexMode;
    connect(radio, &QRadioButton::clicked, this, [this, mode] {
      source_.settings().scan.DuplexMode = mode;
      WriteSettingInt("Parameter", "DuplexMode", mode);
    });
  }
  showSetting();
}

void CDuplexSetting::showSetting() {
  // Radios are matched by their object name, which holds the radio id.
  const int id = duplexRadioFor(source_.settings().scan.DuplexMode);
  for (QRadioButton* radio : radios_)
    if (radio->objectName().toInt() == id) radio->setChecked(true);
}

void CDuplexSetting::showEvent(QShowEvent* event) {
  // The settings are read again whenever the window opens: each time the page comes up it shows
  // them as they are now.
  showSetting();
  QWidget::showEvent(event);
}

QWidget* CreateDuplexPage(QWidget* parent, DataSource& source) {
  // The parent takes ownership of the page.
  return new CDuplexSetting(parent, source);
}

}  // namespace orvel::twain::ui
