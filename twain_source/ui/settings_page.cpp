/*
 * Builds the Settings page as a fixed-size widget laid out in dialog units, shows the source's
 * ScanSettings in its controls and writes user changes back, saving most of them under the
 * Parameter section. The constructor loads the settings, shows them, rebuilds the correction
 * tables, may queue the calibration reminder and starts the polling CheckThread, whose status and
 * commands come back through threadStatus and threadCommand. The job's gBusy flag is shared with
 * that thread: onScan and onCalibration raise it, threadCommand starts no scan while it is set,
 * and a 250 ms timer releases the keep-awake lock once it drops. A scan ends by handing control to
 * the application through the window's notifyApplication.
 */
#include "settings_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyle>
#include <QTimer>

#include "../core/data_source.h"
#include "../core/message_box.h"
#include "../flow/flow_ui.h"
#include "dialog_units.h"
#include "page_services.h"
#include "power.h"
#include "settings_window.h"

namespace orvel::twain::ui {
namespace {

// Section under which the flags, the card count, the advice counter and the resolution changes
// made here are written.
constexpr const char* kParameter = "Parameter";

// Control ids of dialog 1011.
constexpr int kIdCrop = 1056;
constexpr int kIdDeskew = 1057;
constexpr int kIdPaperSizeButton = 1083;
constexpr int kIdFirstResolution = 1065;
constexpr int kIdBlackAndWhite = 1072;
constexpr int kIdGrayscale = 1073;
constexpr int kIdTruecolor = 1074;
constexpr int kIdBrightness = 1021;
constexpr int kIdBrightnessValue = 1030;
constexpr int kIdDefault = 1034;
constexpr int kIdSingleSide = 1075;
constexpr int kIdTwoSides = 1076;
constexpr int kIdNumCards = 1087;
constexpr int kIdAutoFeed = 1037;
constexpr int kIdStatus = 1085;
constexpr int kIdLanguage = 1020;
constexpr int kIdCalibration = 1019;
constexpr int kIdPreview = 1016;
constexpr int kIdScan = 1;
constexpr int kIdClose = 2;

constexpr const char* kResolutionAdvice =
    "The recommended minimum scan resolution for reading driver license barcodes is 400 dpi.\n"
    "Would you like to change the scan resolution to 400 dpi?";

// Controls get these decimal ids as object names, so build can find the Paper Size button again
// with findChild.
QString id(int number) { return QString::number(number); }

}  // namespace

CScanSetting::CScanSetting(TwainUI& window, DataSource& source)
    : QWidget(nullptr), window_(window), source_(source) {
  setObjectName(id(1011));
  build();

  const DeviceEntries& dev = *source_.device();
  // Fills the settings before ShowSettings reads them and before the correction tables are built
  // from them.
  LoadScanSettings(source_.settings(), dev.GetScannerAbility);
  ShowSettings();
  RebuildCorrectionTables(source_.settings(), dev.CreateGammaTable);
  // The reminder opens once the page is shown.
  int32_t due = 0;
  dev.IsNeedCalibration(&due);  // its result is the lock's, not the answer
  // Posting instead of calling keeps the constructor from blocking inside the reminder; a nonzero
  // CaliCheck suppresses the reminder.
  if (due != 0 && source_.settings().scan.CaliCheck == 0)
    QMetaObject::invokeMethod(
        this, [this] { onCalibration(); }, Qt::QueuedConnection);
  check_ = std::make_unique<CheckThread>(this, CheckThread::Device{dev.HasDevice, dev.IsPaperIn},
                                         source_.job());
  // The thread learns the AutoFeed state at start; the feed checkbox handler updates it later.
  check_->start(source_.settings().scan.AutoFeed != 0);
  SetStatus(kStatusReady);
}

// The polling thread posts to this page, so it is stopped before the widgets go.
CScanSetting::~CScanSetting() { stopChecking(); }

void CScanSetting::stopChecking() {
  if (check_) check_->stop();
}

void CScanSetting::build() {
  setFont(dialogFont());
  const DialogUnits du(font());
  setFixedSize(du.size(301, 280));
  // A number of 0 leaves the object name unset and only sets the geometry.
  auto place = [&](QWidget* w, int number, int x, int y, int width, int height) {
    if (number != 0) w->setObjectName(id(number));
    w->setGeometry(du.rect(x, y, width, height));
    return w;
  };
  auto label = [&](const char* text, int x, int y, int width) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setGeometry(du.rect(x, y, width, 9));
    return l;
  };
  auto icon = [&](int number, QStyle::StandardPixmap pixmap, int x, int y) {
    auto* l = new QLabel(this);
    l->setObjectName(id(number));
    l->setPixmap(style()->standardIcon(pixmap).pixmap(du.x(16), du.y(16)));
    l->setGeometry(du.rect(x, y, 16, 16));
  };
  auto line = [&](int y) {
    auto* f = new QFrame(this);
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    f->setGeometry(du.rect(7, y, 287, 2));
  };

  // Paper size.
  icon(115, QStyle::SP_FileIcon, 7, 7);
  label("Paper Size", 27, 10, 100);
  paper_ = new QButtonGroup(this);
  int y = 22;
  for (const PaperPreset& p : kPaperPresets) {
    auto* radio = new QRadioButton(QString::fromUtf8(p.label), this);
    // The preset's scanSize is both the radio's object name and its group id, so onPaperSize
    // receives it and ShowSettings looks it up.
    place(radio, p.scanSize, 27, y, 140, 10);
    paper_->addButton(radio, p.scanSize);
    y += 11;
  }
  place(new QPushButton(QStringLiteral("Paper Size ..."), this), kIdPaperSizeButton, 27, 89, 60,
        14);
  auto* crop = new QCheckBox(QStringLiteral("Auto Crop Image"), this);
  place(crop, kIdCrop, 95, 87, 110, 10);
  auto* deskew = new QCheckBox(QStringLiteral("Straighten Skewed Image"), this);
  place(deskew, kIdDeskew, 95, 97, 110, 10);
  crop_ = crop;
  deskew_ = deskew;

  // Resolution.
  icon(116, QStyle::SP_ComputerIcon, 190, 7);
  label("Resolution", 210, 10, 80);
  resolution_ = new QButtonGroup(this);
  for (std::size_t i = 0; i < kResolutions.size(); ++i) {
    auto* radio = new QRadioButton(QStringLiteral("%1 dpi").arg(kResolutions[i]), this);
    // The first four resolutions fill the left column and the rest a column 45 units to the right;
    // e.g. i = 5 gives column 1, row 1, so x = 255 and y = 33.
    const int column = i < 4 ? 0 : 1;
    const int row = static_cast<int>(column == 0 ? i : i - 4);
    place(radio, kIdFirstResolution + static_cast<int>(i), 210 + column * 45, 22 + row * 11, 42,
          10);
    // The group id is the dpi value, not the control id, so checkedId yields dpi directly.
    resolution_->addButton(radio, kResolutions[i]);
  }
  line(110);

  // Image type.
  icon(117, QStyle::SP_DesktopIcon, 7, 116);
  label("Image type", 27, 119, 100);
  imageType_ = new QButtonGroup(this);
  const std::pair<int, const char*> types[] = {{kIdBlackAndWhite, "Black-and-white (1 bit)"},
                                               {kIdGrayscale, "Grayscale (8 bit)"},
                                               {kIdTruecolor, "Truecolor (24 bit)"}};
  y = 131;
  for (const auto& [number, text] : types) {
    auto* radio = new QRadioButton(QString::fromUtf8(text), this);
    place(radio, number, 27, y, 110, 10);
    // Here the group ids are the control ids, which choices maps back to ImageType.
    imageType_->addButton(radio, number);
    y += 11;
  }

  // Brightness.
  icon(118, QStyle::SP_DialogYesButton, 150, 116);
  label("Brightness", 170, 119, 60);
  brightness_ = new QSlider(Qt::Horizontal, this);
  place(brightness_, kIdBrightness, 165, 130, 80, 15);
  brightness_->setRange(-100, 100);
  brightness_->setTickInterval(1);
  brightness_->setTickPosition(QSlider::TicksBelow);
  brightnessValue_ = new QLineEdit(this);
  place(brightnessValue_, kIdBrightnessValue, 250, 131, 44, 12);
  brightnessValue_->setReadOnly(true);
  brightnessValue_->setAlignment(Qt::AlignRight);
  label("Darker", 165, 147, 40);
  auto* lighter = label("Lighter", 210, 147, 35);
  lighter->setAlignment(Qt::AlignRight);
  auto* reset = new QPushButton(QStringLiteral("Default"), this);
  place(reset, kIdDefault, 250, 147, 44, 14);
  line(168);

  // Mode: sides and cards.
  icon(125, QStyle::SP_FileDialogDetailedView, 7, 174);
  label("Mode", 27, 177, 60);
  sides_ = new QButtonGroup(this);
  auto* single = new QRadioButton(QStringLiteral("Single side"), this);
  place(single, kIdSingleSide, 27, 189, 110, 10);
  // Group ids 0 and 1 are the OutType values the sides handler stores directly.
  sides_->addButton(single, 0);
  auto* two = new QRadioButton(QStringLiteral("Two sides (Top + Bottom)"), this);
  place(two, kIdTwoSides, 27, 200, 110, 10);
  sides_->addButton(two, 1);
  label("Number of Cards:", 165, 190, 65);
  numCards_ = new QComboBox(this);
  place(numCards_, kIdNumCards, 232, 188, 30, 14);
  // Added as the list box receives them; the list is sorted.
  for (const char* n : {"4", "3", "2", "1"}) numCards_->addItem(QString::fromLatin1(n));
  // Sorting turns 4, 3, 2, 1 into 1 to 4, so index n holds n + 1 cards, the mapping ShowSettings
  // and onNumCards rely on.
  numCards_->model()->sort(0);
  auto* feed =
      new QCheckBox(QStringLiteral("Automatically start scan when card is on the scanner"), this);
  place(feed, kIdAutoFeed, 27, 214, 240, 10);
  autoFeed_ = feed;
  line(229);

  // Status and buttons.
  label("Status", 7, 238, 25);
  status_ = new QLineEdit(this);
  place(status_, kIdStatus, 35, 236, 150, 12);
  status_->setReadOnly(true);
  status_->setFocusPolicy(Qt::NoFocus);
  auto* language = new QPushButton(QStringLiteral("Language"), this);
  place(language, kIdLanguage, 190, 235, 50, 14);
  language->hide();
  auto* calibration = new QPushButton(QStringLiteral("Calibration"), this);
  place(calibration, kIdCalibration, 7, 258, 55, 14);
  auto* preview = new QPushButton(QStringLiteral("Preview"), this);
  place(preview, kIdPreview, 67, 258, 55, 14);
  auto* scan = new QPushButton(QStringLiteral("Scan"), this);
  place(scan, kIdScan, 184, 258, 53, 14);
  scan->setDefault(true);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  place(close, kIdClose, 241, 258, 53, 14);

  // Handlers.
  connect(paper_, &QButtonGroup::idClicked, this, &CScanSetting::onPaperSize);
  connect(crop, &QCheckBox::clicked, this, [this] { onFlag(crop_, &ScanSettings::Crop, "Crop"); });
  connect(deskew, &QCheckBox::clicked, this,
          [this] { onFlag(deskew_, &ScanSettings::DeSkew, "DeSkew"); });
  connect(feed, &QCheckBox::clicked, this, [this] {
    onFlag(autoFeed_, &ScanSettings::AutoFeed, "AutoFeed");
    // The running polling thread also learns the new AutoFeed state.
    if (check_) check_->setAutoFeed(autoFeed_->isChecked());
  });
  connect(sides_, &QButtonGroup::idClicked, this,
          [this](int side) { source_.settings().scan.OutType = side; });
  // activated fires only on a user choice, so setCurrentIndex in ShowSettings saves nothing.
  connect(numCards_, &QComboBox::activated, this, &CScanSetting::onNumCards);
  // valueChanged also fires on programmatic changes, which is why ShowSettings and onDefault block
  // it.
  connect(brightness_, &QSlider::valueChanged, this, &CScanSetting::onBrightness);
  connect(reset, &QPushButton::clicked, this, &CScanSetting::onDefault);
  connect(calibration, &QPushButton::clicked, this, &CScanSetting::onCalibration);
  connect(preview, &QPushButton::clicked, this, [this] { onPreview(false); });
  // Found by object name because build keeps no local pointer to this button.
  connect(findChild<QPushButton*>(id(kIdPaperSizeButton)), &QPushButton::clicked, this,
          [this] { onPreview(true); });
  connect(scan, &QPushButton::clicked, this, &CScanSetting::onScan);
  connect(close, &QPushButton::clicked, this, &CScanSetting::onClose);

  scanWatch_ = new QTimer(this);
  scanWatch_->setInterval(250);
  connect(scanWatch_, &QTimer::timeout, this, &CScanSetting::watchScanEnd);
}

void CScanSetting::ShowSettings() {
  const ScanSettings& s = source_.settings().scan;
  // A ScanSize with no matching button leaves the paper buttons as they are.
  if (auto* b = paper_->button(s.ScanSize)) b->setChecked(true);
  // An xDpi missing from kResolutions shows as 300 dpi; e.g. 250 checks the 300 button while xDpi
  // stays 250.
  int dpi = 300;
  for (int16_t r : kResolutions)
    if (r == s.parameter.xDpi) dpi = r;
  resolution_->button(dpi)->setChecked(true);
  // 1 bit shows black-and-white, 8 shows grayscale and any other depth, such as 24, shows
  // truecolor.
  const int type = s.parameter.bitsPerPixel == 1   ? kIdBlackAndWhite
                   : s.parameter.bitsPerPixel == 8 ? kIdGrayscale
                                                   : kIdTruecolor;
  imageType_->button(type)->setChecked(true);
  {
    // Blocked so that showing the stored value does not re-enter onBrightness and rebuild the
    // tables.
    const QSignalBlocker block(brightness_);
    brightness_->setRange(-100, 100);
    brightness_->setTickInterval(1);
    brightness_->setValue(s.Brightness);
  }
  brightnessValue_->setText(QString::number(s.Brightness));
  // Any OutType other than 1 shows as single side.
  sides_->button(s.OutType == 1 ? 1 : 0)->setChecked(true);
  crop_->setChecked(s.Crop != 0);
  autoFeed_->setChecked(s.AutoFeed != 0);
  deskew_->setChecked(s.DeSkew != 0);
  numCards_->setCurrentIndex(s.NumCards - 1);  // out of 1..4: no selection
}

DialogChoices CScanSetting::choices() const {
  DialogChoices c;
  // checkedId is -1 when no button is checked; paper and resolution then report 0.
  c.paperSize = paper_->checkedId() > 0 ? paper_->checkedId() : 0;
  c.resolution = static_cast<int16_t>(resolution_->checkedId() > 0 ? resolution_->checkedId() : 0);
  switch (imageType_->checkedId()) {
    case kIdBlackAndWhite:
      c.imageType = ImageType::BlackAndWhite;
      break;
    case kIdGrayscale:
      c.imageType = ImageType::Grayscale;
      break;
    case kIdTruecolor:
      c.imageType = ImageType::Truecolor;
      break;
    default:
      c.imageType = ImageType::None;
  }
  c.brightness = static_cast<int16_t>(brightness_->value());
  c.outType = sides_->checkedId();
  c.crop = crop_->isChecked();
  c.deskew = deskew_->isChecked();
  c.autoFeed = autoFeed_->isChecked();
  return c;
}

void CScanSetting::SetStatus(int code) {
  // lastStatus_ starts at -1, so the first real code is always written.
  if (code == kStatusUnchanged || code == lastStatus_) return;
  lastStatus_ = code;
  const std::string_view text = statusText(code);
  status_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  // repaint paints synchronously, so the text appears even while the caller keeps the event loop
  // busy.
  repaint();
}

void CScanSetting::threadStatus(int code) { SetStatus(code); }

void CScanSetting::threadCommand(int command) {
  // Cancel from the thread closes the window the same way the Close button does.
  if (command == kCommandCancel) {
    onClose();
    return;
  }
  // A card the thread saw while a scan was already starting is that scan's card.
  if (command == kCommandOk && source_.job().gBusy.load() == 0) onScan();
}

int CScanSetting::powerBroadcast(int event) {
  // The answer depends on whether a scan or calibration holds gBusy.
  return PagePowerBroadcast(static_cast<PowerEvent>(event), source_.job().gBusy.load() != 0);
}

void CScanSetting::onPaperSize(int scanSize) {
  const DeviceEntries& dev = *source_.device();
  // The custom size goes through its own chooser; every other id is taken as a preset.
  if (scanSize == kSizeCustom)
    ChooseCustomSize(source_.settings(), dev.GetScannerAbility);
  else
    ChoosePresetSize(source_.settings(), dev.GetScannerAbility, scanSize);
}

// field points to an int32_t member of ScanSettings, so one handler serves Crop, DeSkew and
// AutoFeed; the stored 1 or 0 is also written under key.
void CScanSetting::onFlag(QAbstractButton* box, int32_t ScanSettings::*field, const char* key) {
  const int32_t on = box->isChecked() ? 1 : 0;
  source_.settings().scan.*field = on;
  WriteSettingInt(kParameter, key, on);
}

void CScanSetting::onNumCards(int index) {
  // After the sort in build, index 0 is one card, so index 2 stores and writes 3.
  source_.settings().scan.NumCards = index + 1;
  WriteSettingInt(kParameter, "NumCards", index + 1);
}

void CScanSetting::onBrightness(int value) {
  ScanSettings& s = source_.settings().scan;
  s.Brightness = static_cast<int16_t>(value);
  brightnessValue_->setText(QString::number(value));
  // Rebuilds on every slider step the user makes; brightness itself is not written with
  // WriteSettingInt here.
  RebuildCorrectionTables(source_.settings(), source_.device()->CreateGammaTable);
}

void CScanSetting::onDefault() {
  ScanSettings& s = source_.settings().scan;
  s.Brightness = 0;
  // Contrast has no control on this page but is reset as well.
  s.Contrast = 0;
  {
    const QSignalBlocker block(brightness_);
    brightness_->setRange(-100, 100);
    brightness_->setTickInterval(1);
    brightness_->setValue(0);
  }
  brightnessValue_->setText(QStringLiteral("0"));
  // With signals blocked, the single rebuild happens here instead of in onBrightness.
  RebuildCorrectionTables(source_.settings(), source_.device()->CreateGammaTable);
}

void CScanSetting::onCalibration() {
  // While the reminder runs, threadCommand starts no scan and power events see a busy source.
  source_.job().gBusy = 1;
  RunCalibrationReminder(this, source_);
  source_.job().gBusy = 0;
}

void CScanSetting::onPreview(bool paperSize) {
  if (!RunPreview(this, source_, paperSize ? PreviewStart::PaperSize : PreviewStart::Preview))
    return;
  // Refreshing first means choices() reads back the settings as RunPreview left them.
  ShowSettings();
  SaveDialogSettings(source_.settings(), source_.device()->GetScannerAbility, choices());
}

void CScanSetting::keepAwake(bool scanning) {
  // Repeated calls with the same state do nothing, so the power lock is taken and released once
  // per scan.
  if (scanning == scanning_) return;
  scanning_ = scanning;
  window_.power().setScanning(scanning);
  if (scanning)
    scanWatch_->start();
  else
    scanWatch_->stop();
}

void CScanSetting::watchScanEnd() {
  // onScan leaves gBusy at 1; once it is cleared, the next tick releases the lock and stops the
  // timer.
  if (source_.job().gBusy.load() == 0) keepAwake(false);
}

void CScanSetting::onScan() {
  ImageJob& job = source_.job();
  const DeviceEntries& dev = *source_.device();
  // Raised first so the polling thread's OK command cannot start a second scan meanwhile.
  job.gBusy = 1;
  // The polling thread may already have reported a card; otherwise the device is asked once here.
  if (job.gPaperIn.load() == 0) {
    job.gPaperIn = CheckThread::askPaperIn(dev.IsPaperIn, 0.2f) ? 1 : 0;
  }
  if (job.gPaperIn.load() == 0) {
    job.gBusy = 0;
    return;
  }
  keepAwake(true);
  // Cleared so the next scan needs a fresh card report.
  job.gPaperIn = 0;
  SourceSettings& settings = source_.settings();
  // Saved before the advice check, which reads xDpi from the saved settings.
  SaveDialogSettings(settings, dev.GetScannerAbility, choices());

  ScanSettings& s = settings.scan;
  // The advice appears at most twice: the count is raised and written before the box opens, so a
  // No also uses a showing; counts 0 and 1 show it, 2 does not.
  if (s.parameter.xDpi < 400 && source_.barcodeAvailable() && (s.bcodeParam & kBarcodeLicence) &&
      s.DPIMsgCount < 2) {
    ++s.DPIMsgCount;
    WriteSettingInt(kParameter, "DPIMsgCount", s.DPIMsgCount);
    BoxRequest box;
    box.owner = this;
    box.caption = "Scan Resolution";
    box.text = kResolutionAdvice;
    box.buttons = BoxButtons::YesNo;
    box.defaultAnswer = BoxAnswer::Yes;
    if (showMessageBox(box) == BoxAnswer::Yes) {
      s.parameter.xDpi = 400;
      s.parameter.yDpi = 400;
      WriteSettingInt(kParameter, "xDpi", 400);
      WriteSettingInt(kParameter, "yDpi", 400);
      // Redisplays so the 400 dpi choice is checked if it is in kResolutions.
      ShowSettings();
    }
  }
  // Last: the application may take the window down from inside the notification.
  window_.notifyApplication(&DataSource::NotifyXferReady);
}

// Only posts the request; the window answers it later from its event loop.
void CScanSetting::onClose() { window_.requestClose(); }

}  // namespace orvel::twain::ui
