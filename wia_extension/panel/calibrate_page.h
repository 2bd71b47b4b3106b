// The "Calibrate Scanner" property page (dialog 106): an icon, the instruction and the
// "Calibrate" button, laid out in dialog units of the page's font. Controls carry their ids as
// object names ("1050", "30001", "30002"). The page speaks the sheet protocol of shell.h.
#pragma once

#include <QWidget>
#include <string>

#include "panel/texts.h"

namespace orvel::wiapanel {

class ShellExtension;

class CalibratePage final : public QWidget {
  Q_OBJECT

 public:
  // Size of dialog 106 in dialog units.
  static constexpr int kWidthDlu = 260;
  static constexpr int kHeightDlu = 200;

  CalibratePage(ShellExtension* extension, std::size_t slot, QWidget* parent = nullptr);
  ~CalibratePage() override;

  // Taken once the sheet accepted the page; dropped when the page goes.
  void holdReference();
  // The library the calibration command loads (the 64-bit device library by default).
  void setDeviceLibrary(std::string library) { deviceLibrary_ = std::move(library); }
  // Property 38914 as the page read it when it was made.
  const std::string& privateProperty() const { return property_; }

 public slots:
  bool killActive();
  bool apply();
  bool calibrate();

 signals:
  void changed();

 private:
  QString folderText() const;

  ShellExtension* extension_;
  const CalibrationTexts& texts_;
  std::string deviceLibrary_;
  std::string property_;
  bool holdsReference_ = false;
};

}  // namespace orvel::wiapanel
