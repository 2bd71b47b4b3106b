// The "Settings" page (`CScanSetting`, dialog 1011): paper size, resolution, image type,
// brightness, sides, number of cards and automatic feed, the status line, and the Scan, Preview,
// Calibration and Close buttons. Every control carries its numeric id as object name.
#pragma once

#include <QWidget>
#include <memory>

#include "../flow/scan_settings.h"
#include "check_thread.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLineEdit;
class QSlider;
class QTimer;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

class TwainUI;
class SessionPower;

class CScanSetting final : public QWidget {
  Q_OBJECT
 public:
  CScanSetting(TwainUI& window, DataSource& source);
  ~CScanSetting() override;

  // The status line; the same code twice, and the polling thread's 999, change nothing.
  void SetStatus(int code);
  // Stops the polling thread (the page is going away).
  void stopChecking();
  // Holds or releases the lock that refuses sleep while a scan runs.
  void keepAwake(bool scanning);

  // Posted by the polling thread.
  Q_INVOKABLE void threadStatus(int code);
  Q_INVOKABLE void threadCommand(int command);
  // A power event (PowerEvent) as the page answers it.
  Q_INVOKABLE int powerBroadcast(int event);

  // The controls as SaveDialogSettings takes them.
  DialogChoices choices() const;

 private:
  void build();
  void ShowSettings();
  void onPaperSize(int id);
  void onFlag(QAbstractButton* box, int32_t ScanSettings::*field, const char* key);
  void onNumCards(int index);
  void onBrightness(int value);
  void onDefault();
  void onCalibration();
  void onPreview(bool paperSize);
  void onScan();
  void onClose();
  void watchScanEnd();

  TwainUI& window_;
  DataSource& source_;
  QButtonGroup* paper_ = nullptr;
  QButtonGroup* resolution_ = nullptr;
  QButtonGroup* imageType_ = nullptr;
  QButtonGroup* sides_ = nullptr;
  QAbstractButton* crop_ = nullptr;
  QAbstractButton* deskew_ = nullptr;
  QAbstractButton* autoFeed_ = nullptr;
  QSlider* brightness_ = nullptr;
  QLineEdit* brightnessValue_ = nullptr;
  QComboBox* numCards_ = nullptr;
  QLineEdit* status_ = nullptr;
  QTimer* scanWatch_ = nullptr;
  int lastStatus_ = -1;
  bool scanning_ = false;
  std::unique_ptr<CheckThread> check_;
};

}  // namespace orvel::twain::ui
