// The calibration reminder "Scanner Calibration" (dialog 119): asks for the calibration sheet,
// calibrates, and says how it went. OK calibrates (state asking), closes (done) or asks again
// (failed, where OK reads "Retry"); Cancel closes while nothing has been calibrated.
#pragma once

#include <QDialog>
#include <string_view>
#include <thread>

class QCheckBox;
class QLabel;
class QPushButton;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

inline constexpr std::string_view kCalibrateWhy =
    "You have to calibrate the scanner to ensure that images are scanned correctly.\nThis dialog "
    "box will show up periodically to remind you to perform calibration.";
inline constexpr std::string_view kCalibrateHow =
    "To calibrate now, place the calibration sheet on the scanner and then click 'OK'. "
    "Calibration may take up to 1 minute.\n\n\nTo skip calibration, click 'Cancel'.";
inline constexpr std::string_view kCalibrateFailed =
    "Unable to calibrate scanner. \n\nPlease try again.";
inline constexpr std::string_view kCalibrateDone = "The calibration was completed successfully.";

class CCalibrateDlg : public QDialog {
  Q_OBJECT
 public:
  enum State { Asking = 0, Done = 1, Failed = 2 };

  CCalibrateDlg(QWidget* parent, DataSource& source);
  ~CCalibrateDlg() override;

  State state() const { return state_; }
  // True while the device library calibrates.
  bool calibrating() const { return worker_.joinable(); }

 signals:
  void calibrationFinished();

 public slots:
  void reject() override;

 private slots:
  // Posted by the calibration thread when it is over; its result is read after the join.
  void onCalibrated();

 private:
  void onOk();
  void finish(bool succeeded);
  void showTexts(std::string_view first, std::string_view second);

  DataSource& source_;
  State state_ = Asking;
  std::thread worker_;
  bool calibrated_ = false;  // written by the calibration thread, read after its join
  QLabel* first_ = nullptr;
  QLabel* second_ = nullptr;
  QCheckBox* noReminder_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace orvel::twain::ui
