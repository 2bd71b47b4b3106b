/*
 * Builds the barcode options page. The constructor reads bcodeParam and bcodePath from the
 * settings file, not from the source's in-memory settings, and keeps its own copy of the bits in
 * bcodeParam_. Each user click changes one or two bits through setBit, and store then copies the
 * whole value into the source's settings and the file, so both agree after every click. Path edits
 * go to the same two places.
 */
#include "barcode_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <string>

#include "core/data_source.h"
#include "dialog_units.h"
#include "page_services.h"

namespace orvel::twain::ui {
namespace {

// Cuts UTF-8 text to `limit` bytes without splitting a character.
std::string cutUtf8(std::string text, std::size_t limit) {
  // Short text is returned as is; otherwise text[limit] exists and can be inspected.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

BARCODE::BARCODE(QWidget* parent, DataSource& source) : QWidget(parent), source_(source) {
  setObjectName(QStringLiteral("126"));
  setWindowTitle(QStringLiteral("Barcode"));
  setFont(dialogFont());
  const DialogUnits du(font());
  // Sizes and positions are in the units of a DialogUnits built from the page's font, so the
  // layout follows that font.
  setMinimumSize(du.size(297, 259));

  auto* intro = new QLabel(
      QStringLiteral("This scanner source has a built-in barcode reader which can be activated "
                     "during image acquisition.\n\nCheck the following options to enable barcode "
                     "reading."),
      this);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  intro->setGeometry(du.rect(7, 7, 283, 40));

  bcodeParam_ = ReadSettingInt("Parameter", "bcodeParam", 256);
  const std::string path = ReadSettingString("Parameter", "bcodePath", "");

  auto* licence = new QCheckBox(
      QStringLiteral("Read Driver License Barcode (USA, Canada, AAMVA compliant)"), this);
  licence->setGeometry(du.rect(14, 52, 276, 10));
  auto* primary = new QRadioButton(QStringLiteral("Extract Primary cardholder information"), this);
  primary->setGeometry(du.rect(28, 66, 262, 10));
  auto* raw = new QRadioButton(QStringLiteral("Extract raw AAMVA Elements and data"), this);
  raw->setGeometry(du.rect(28, 79, 262, 10));
  auto* twoD = new QCheckBox(QStringLiteral("Read 2D Barcodes (PDF417 etc)"), this);
  twoD->setGeometry(du.rect(14, 96, 276, 10));
  auto* oneD = new QCheckBox(QStringLiteral("Read 1D Barcodes (Code 39, 128, UPC, EAN etc)"), this);
  oneD->setGeometry(du.rect(14, 110, 276, 10));
  auto* saveLabel = new QLabel(QStringLiteral("Save the processed barcode data to:"), this);
  saveLabel->setGeometry(du.rect(14, 130, 276, 10));
  auto* clipboard = new QCheckBox(QStringLiteral("Clipboard"), this);
  clipboard->setGeometry(du.rect(28, 144, 120, 10));
  auto* file = new QCheckBox(QStringLiteral("File:"), this);
  file->setGeometry(du.rect(28, 159, 36, 10));
  auto* pathField = new QLineEdit(this);
  pathField->setObjectName(QStringLiteral("1092"));
  pathField->setGeometry(du.rect(66, 157, 224, 13));
  pathField->setAccessibleName(QStringLiteral("Barcode result file"));
  auto* test = new QPushButton(QStringLiteral("TEST"), this);
  test->setObjectName(QStringLiteral("1093"));
  test->setGeometry(du.rect(240, 238, 50, 14));
  test->hide();

  // The array must list the buttons in kBarcodeControls' order, and the loop reads buttons[i] for
  // each of its entries, so kBarcodeControls may hold at most seven.
  QAbstractButton* buttons[] = {licence, primary, raw, twoD, oneD, clipboard, file};
  for (std::size_t i = 0; i < kBarcodeControls.size(); ++i)
    buttons[i]->setObjectName(QString::number(kBarcodeControls[i].id));
  // A QButtonGroup is exclusive by default, so checking one licence mode unchecks the other.
  auto* mode = new QButtonGroup(this);
  mode->addButton(primary);
  mode->addButton(raw);

  licence->setChecked((bcodeParam_ & kBarcodeLicence) != 0);
  // One of the two licence modes is always chosen: primary information unless its bit is clear.
  if ((bcodeParam_ & kBarcodePrimaryInfo) != 0)
    primary->setChecked(true);
  else
    raw->setChecked(true);
  twoD->setChecked((bcodeParam_ & kBarcode2D) != 0);
  oneD->setChecked((bcodeParam_ & kBarcode1D) != 0);
  clipboard->setChecked((bcodeParam_ & kBarcodeClipboard) != 0);
  file->setChecked((bcodeParam_ & kBarcodeFile) != 0);
  pathField->setText(QString::fromStdString(path));

  // clicked fires only on user action, not for the setChecked calls above, so building the page
  // writes nothing back.
  connect(licence, &QCheckBox::clicked, this, [this](bool checked) {
    setBit(kBarcodeLicence, checked);
    // The 400-dpi advice of the Scan button may show again.
    source_.settings().scan.DPIMsgCount = 0;
    WriteSettingInt("Parameter", "DPIMsgCount", 0);
    store();
  });
  connect(primary, &QRadioButton::clicked, this, [this] {
    // Setting one mode bit and clearing the other leaves exactly one of them set after either
    // click.
    setBit(kBarcodePrimaryInfo, true);
    setBit(kBarcodeRawElements, false);
    store();
  });
  connect(raw, &QRadioButton::clicked, this, [this] {
    setBit(kBarcodeRawElements, true);
    setBit(kBarcodePrimaryInfo, false);
    store();
  });
  for (auto [box, bit] : {std::pair{twoD, kBarcode2D}, std::pair{oneD, kBarcode1D},
                          std::pair{clipboard, kBarcodeClipboard}, std::pair{file, kBarcodeFile}}) {
    // bit is copied into its own capture because a structured binding cannot be captured directly
    // before C++20.
    connect(box, &QCheckBox::clicked, this, [this, bit = bit](bool checked) {
      setBit(bit, checked);
      store();
    });
  }
  // textEdited is not emitted by the setText above, so only typing writes. The value is cut to
  // kBarcodePathBytes, written to the file, then moved into the settings.
  connect(pathField, &QLineEdit::textEdited, this, [this](const QString& text) {
    std::string value = cutUtf8(text.toStdString(), kBarcodePathBytes);
    WriteSetting("Parameter", "bcodePath", value);
    source_.settings().scan.bcodePath = std::move(value);
  });
}

// Only this bit is ORed in or cleared; the other bits of bcodeParam_ stay.
void BARCODE::setBit(int32_t bit, bool on) {
  if (on)
    bcodeParam_ |= bit;
  else
    bcodeParam_ &= ~bit;
}

// bcodeParam_ is the only copy this page changes; both targets receive it whole, replacing any
// value set there since the page was built.
void BARCODE::store() {
  source_.settings().scan.bcodeParam = bcodeParam_;
  WriteSettingInt("Parameter", "bcodeParam", bcodeParam_);
}

// The page is owned through Qt's object tree and is deleted with parent.
QWidget* CreateBarcodePage(QWidget* parent, DataSource& source) {
  return new BARCODE(parent, source);
}

}  // namespace orvel::twain::ui
