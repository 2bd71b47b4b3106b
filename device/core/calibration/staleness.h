// Whether the scanner is due for calibration: no calibration file, one that is not a
// calibration record, or one written more than 90 days ago. Days are counted from the calendar
// fields in UTC with 365-day years and 30-day months, so 28 February to 29 May is 91 days.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>

namespace orvel::device {

// Age in days of something written at `written` and looked at `now` (both UTC calendar
// fields), cut to 16 bits.
int16_t calibrationAgeDays(const std::tm& written, const std::tm& now);

inline constexpr int16_t kCalibrationMaxAgeDays = 90;

struct CalibrationNeed {
  bool needed = true;
  // The file cannot be opened for reading and writing: the caller reports "no calibration
  // file". Not set for a file that is there but stale.
  bool noFile = false;
};

// The staleness rule for the calibration file at `file`, at the time `now`.
CalibrationNeed calibrationNeed(const std::filesystem::path& file,
                                std::chrono::system_clock::time_point now);

}  // namespace orvel::device
