// The page's calibration command: loads the 64-bit device library by name on every run, binds
// its three entries, calibrates, and reports the outcome in a message box owned by the page.
#pragma once

#include <string>

#include "panel/texts.h"

class QWidget;

namespace orvel::wiapanel {

inline constexpr const char* kDeviceLibrary = "ORV45064.dll";

// `library` is a library name ("ORV45064.dll" loads as liborv45064.so) or a path. True when the
// device library calibrated.
bool runCalibration(QWidget* owner, const CalibrationTexts& texts,
                    const std::string& library = kDeviceLibrary);

}  // namespace orvel::wiapanel
