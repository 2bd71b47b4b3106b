/*
 * Builds the calibration property page and connects it to the shell extension's WIA root item. The
 * constructor lays out the icon, the instruction and the button in dialog units of the page font,
 * and reads the item's private property once. The button runs the calibration and then emits
 * changed(). killActive and apply check and write the text of an optional folder field with object
 * name "1000" to that same property. When no such field exists, both succeed without doing
 * anything. The destructor releases the extension only if holdReference was called.
 */
#include "panel/calibrate_page.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "panel/calibration.h"
#include "panel/device_icon.h"
#include "panel/prompts.h"
#include "panel/shell_extension.h"

namespace orvel::wiapanel {
namespace {

// Dialog units: a quarter of the font's average character width across, an eighth of its
// height down.
struct DialogUnits {
  explicit DialogUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The sample's width divided by 26 gives an average per letter pair, which is then halved with
    // rounding up. For example, a 338 px advance gives 338/26 = 13, then (13+1)/2 = 7 for baseX.
    baseX = (fm.horizontalAdvance(sample) / 26 + 1) / 2;
    baseY = fm.height();
  }
  // Integer arithmetic truncates. With baseX 7, x(260) = 260*7/4 = 455 px; with baseY 16, y(200) =
  // 200*16/8 = 400 px.
  int x(int dlu) const { return dlu * baseX / 4; }
  int y(int dlu) const { return dlu * baseY / 8; }
  QRect rect(int left, int top, int width, int height) const {
    return {x(left), y(top), x(width), y(height)};
  }
  int baseX, baseY;
};

// A property string arrives in a 260-byte ANSI buffer: at most 259 characters are kept.
constexpr std::size_t kPathBuffer = 260;

}  // namespace

CalibratePage::CalibratePage(ShellExtension* extension, std::size_t slot, QWidget* parent)
    : QWidget(parent),
      extension_(extension),
      texts_(calibrationTexts(slot)),
      deviceLibrary_(kDeviceLibrary) {
  setObjectName(QStringLiteral("106"));
  setWindowTitle(QStringLiteral("Calibrate Scanner"));
  const DialogUnits du(font());
  // With the example units above, the minimum size comes to 455 x 400 pixels.
  setMinimumSize(du.x(kWidthDlu), du.y(kHeightDlu));

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("30002"));
  icon->setGeometry(du.rect(7, 7, 21, 20));
  // The icon is drawn at the pixel height of 20 dialog units so that it fills its label
  // vertically, e.g. 40 px when baseY is 16.
  icon->setPixmap(QPixmap::fromImage(drawDeviceIcon(static_cast<uint32_t>(du.y(20)))));

  auto* instruction =
      new QLabel(QString::fromUtf8(texts_.instruction.data(),
                                   static_cast<qsizetype>(texts_.instruction.size())),
                 this);
  instruction->setObjectName(QStringLiteral("30001"));
  instruction->setWordWrap(true);
  instruction->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  instruction->setGeometry(du.rect(36, 7, 217, 64));

  auto* button = new QPushButton(QStringLiteral("Begin"), this);
  button->setObjectName(QStringLiteral("1050"));
  // The slot's text replaces the "Begin" placeholder given to the constructor.
  button->setText(
      QString::fromUtf8(texts_.button.data(), static_cast<qsizetype>(texts_.button.size())));
  button->setGeometry(du.rect(36, 78, 64, 14));
  // The calibration result is discarded, so changed() is emitted after every click, whether the
  // calibration succeeded or failed.
  connect(button, &QPushButton::clicked, this, [this] {
    calibrate();
    emit changed();
  });

  // Without an extension, or when the read fails, property_ stays empty. A value read is cut to
  // 259 characters to match the 260-byte buffer.
  if (extension_ != nullptr) {
    if (auto value = readPrivateProperty(extension_->rootItem()))
      property_ = value->substr(0, kPathBuffer - 1);
  }
}

CalibratePage::~CalibratePage() {
  // This balances the AddRef that ShellExtension::AddPages makes once the sheet accepted the page.
  // A page the sheet refused never called holdReference, so it releases nothing.
  if (holdsReference_) extension_->Release();
}

void CalibratePage::holdReference() { holdsReference_ = true; }

bool CalibratePage::calibrate() { return runCalibration(this, texts_, deviceLibrary_); }

// The page has no folder field of its own (control 1000); one added to it takes part in leaving
// and applying the page. Without it there is nothing to check and nothing to write.
QString CalibratePage::folderText() const {
  const auto* field = findChild<QLineEdit*>(QStringLiteral("1000"));
  // The field's text is cut to 260 characters. A missing field gives an empty string, which both
  // killActive and apply treat as nothing to do.
  return field != nullptr ? field->text().left(static_cast<qsizetype>(kPathBuffer)) : QString();
}

bool CalibratePage::killActive() {
  const QString folder = folderText();
  // An empty field or an existing directory lets the page be left. Anything else shows the error
  // box and returns false, which keeps the page active.
  if (folder.isEmpty() || QFileInfo(folder).isDir()) return true;
  showMessageBox({this, kPropertyCaption, kNotAFolder, BoxIcon::Error});
  return false;
}

bool CalibratePage::apply() {
  const QString folder = folderText();
  if (folder.isEmpty()) return true;
  // A missing extension or a failed write both fall through to the error box and return false.
  if (extension_ != nullptr && writePrivateProperty(extension_->rootItem(), folder.toStdString()))
    return true;
  showMessageBox({this, kPropertyCaption, kPropertyWriteFailed, BoxIcon::Error});
  return false;
}

}  // namespace orvel::wiapanel
