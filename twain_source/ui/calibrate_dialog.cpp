#include "calibrate_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "core/data_source.h"
#include "dialog_units.h"
#include "page_services.h"

namespace orvel::twain::ui {
namespace {

QString text(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

CCalibrateDlg::CCalibrateDlg(QWidget* parent, DataSource& source)
    : QDialog(parent), source_(source) {
  setObjectName(QStringLiteral("119"));
  setWindowTitle(QStringLiteral("Scanner Calibration"));
  setFont(dialogFont());
  const DialogUnits du(font());
  setFixedSize(du.size(261, 150));

  first_ = new QLabel(this);
  first_->setObjectName(QStringLiteral("1079"));
  first_->setGeometry(du.rect(7, 7, 247, 36));
  second_ = new QLabel(this);
  second_->setObjectName(QStringLiteral("1080"));
  second_->setGeometry(du.rect(7, 46, 247, 56));
  for (QLabel* label : {first_, second_}) {
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  showTexts(kCalibrateWhy, kCalibrateHow);

  noReminder_ = new QCheckBox(QStringLiteral("Do not remind me to calibrate"), this);
  noReminder_->setObjectName(QStringLiteral("1078"));
  noReminder_->setGeometry(du.rect(7, 108, 160, 10));
  noReminder_->setChecked(ReadSettingInt("Parameter", "CaliCheck", 0) != 0);
  connect(noReminder_, &QCheckBox::clicked, this, [this](bool checked) {
    source_.settings().scan.CaliCheck = checked ? 1 : 0;
    WriteSettingInt("Parameter", "CaliCheck", checked ? 1 : 0);
  });

  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setObjectName(QStringLiteral("1"));
  ok_->setDefault(true);
  ok_->setGeometry(du.rect(148, 129, 50, 14));
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("2"));
  cancel_->setGeometry(du.rect(204, 129, 50, 14));
  connect(ok_, &QPushButton::clicked, this, &CCalibrateDlg::onOk);
  connect(cancel_, &QPushButton::clicked, this, &CCalibrateDlg::reject);
  setTabOrder(ok_, cancel_);
  setTabOrder(cancel_, noReminder_);
}

CCalibrateDlg::~CCalibrateDlg() {
  // The device library's calibration cannot be interrupted; it ends by itself within a minute.
  if (worker_.joinable()) worker_.join();
}

void CCalibrateDlg::showTexts(std::string_view first, std::string_view second) {
  first_->setText(text(first));
  second_->setText(text(second));
}

void CCalibrateDlg::onOk() {
  if (calibrating()) return;
  switch (state_) {
    case Asking: {
      const DeviceEntries* device = source_.device();
      if (device == nullptr || device->DoCalibration == nullptr) {
        finish(false);
        return;
      }
      // The calibration takes up to a minute: it runs beside the window, which keeps drawing
      // but takes no input until it is over.
      ok_->setEnabled(false);
      cancel_->setEnabled(false);
      noReminder_->setEnabled(false);
      setCursor(Qt::WaitCursor);
      const QDX450_DoCalibrationFn calibrate = device->DoCalibration;
      // The thread hands its result over through the join; the posted call carries nothing
      // of its own, so nothing the thread made is read on this one before the join.
      worker_ = std::thread([this, calibrate] {
        calibrated_ = calibrate() != 0;
        QMetaObject::invokeMethod(this, "onCalibrated", Qt::QueuedConnection);
      });
      return;
    }
    case Done:
      accept();
      return;
    case Failed:
      ok_->setText(QStringLiteral("OK"));
      showTexts(kCalibrateWhy, kCalibrateHow);
      state_ = Asking;
      return;
  }
}

void CCalibrateDlg::onCalibrated() {
  if (worker_.joinable()) worker_.join();
  finish(calibrated_);
}

void CCalibrateDlg::finish(bool succeeded) {
  unsetCursor();
  ok_->setEnabled(true);
  noReminder_->setEnabled(true);
  if (succeeded) {
    showTexts(kCalibrateDone, "");
    cancel_->setEnabled(false);
    state_ = Done;
  } else {
    ok_->setText(QStringLiteral("Retry"));
    showTexts(kCalibrateFailed, "");
    cancel_->setEnabled(true);
    state_ = Failed;
  }
  ok_->setFocus();
  emit calibrationFinished();
}

void CCalibrateDlg::reject() {
  // Cancel closes while nothing has been calibrated (asking or failed); Escape and the window's
  // close button come here too. They wait while the calibration runs, and once it has succeeded
  // they close as OK does, since there is nothing left to cancel.
  if (calibrating()) return;
  if (state_ == Done) {
    accept();
    return;
  }
  QDialog::reject();
}

void RunCalibrationReminder(QWidget* page, DataSource& source) {
  std::atomic<int32_t>& busy = source.job().gBusy;
  busy = 1;
  {
    CCalibrateDlg dialog(page, source);
    dialog.exec();
  }
  busy = 0;
}

}  // namespace orvel::twain::ui
