// A whole calibration on the scanner: the sheet drawn in, the calibration sequence, the sheet
// ejected, the background of the empty path measured, the calibration file replaced. The
// caller holds the library lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/calibration/calibrate.h"
#include "hardware/scanner.h"
#include "hardware/trace.h"

namespace orvel::device {

// One calibration pass on the scanner: set-up, lamp, AFE codes, start, all lines in one read,
// stop, motor wait.
bool runScannerPass(Scanner& scanner, const CalibrationPass& pass, std::vector<uint8_t>& lines);

// True when a new calibration file was written to `file`. Opens and closes the device; on any
// failure after the open the sheet is ejected, and an existing calibration file is left as it
// was.
bool calibrateScanner(Scanner& scanner, const Tracer& trace, const std::filesystem::path& file);

}  // namespace orvel::device
