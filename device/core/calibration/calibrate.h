// The calibration sequence: AFE gain and offset searches at 600 dpi, black and white shading
// passes at 300 and 600 dpi, the check that a white sheet was in the path, and the background
// level of the empty paper path. Each step scans through a PassRunner, so the arithmetic runs
// the same against the scanner and against a test's own readings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/calibration/calibration_record.h"
#include "hardware/chip_settings.h"
#include "hardware/sensor_geometry.h"
#include "hardware/transport.h"

namespace orvel::device {

// One plain scan of a calibration.
struct CalibrationPass {
  ChipSettings chip;
  bool lamp = true;
  // false: the scan runs with the feed motor stopped, the sheet stays where it is.
  bool motor = true;
  std::array<uint8_t, 3> gains{};
  std::array<uint8_t, 3> offsets{};
};

// Scans chip.lines lines of chip.pixels pixels into `lines`, interleaved R G B, one byte per
// sample; false when the scanner failed.
using PassRunner = std::function<bool(const CalibrationPass&, std::vector<uint8_t>& lines)>;

// Per sample position, the mean of its values over `lineCount` lines with the lowest and the
// highest fifth left out (of 100 lines the middle 60 count); integer division. `means.size()`
// samples per line. False when `lines` is shorter than lineCount lines.
bool trimmedMean(std::span<const uint8_t> lines, uint32_t lineCount, std::span<uint8_t> means);

// Where a shading pass starts on the 1200 dpi grid of the newer chip. The window load takes
// array index 0 at these positions too, so every pixel of a page window is shaded with its own
// sensor pixel's levels and the arrays span the whole bed. The older chip's positions are in
// calibration_windows.h.
inline constexpr uint32_t kShadingPassStart600 = kBedEdgePixelStart600;
inline constexpr uint32_t kShadingPassStart300 = kBedEdgePixelStart300;

// AFE gain code for all three colours: scanned with the generation's search codes (gains and
// offsets 170 on the newer chip, gain 1 and offset 80 or 255 on the older one), the darkest
// optically black pixel and the brightest lit one are brought 217 levels apart. nullopt when the
// scan failed or the lit pixels are too dark for any gain code to get there (no light, a dark
// sheet).
std::optional<uint8_t> gainSearch(const PassRunner& scan, uint16_t productId,
                                  Generation generation = Generation::Newer);

// AFE offset code for all three colours: a bisection, lamp off, until the darkest sample of the
// line averages 1 to 3; after 19 passes the last offset stands. nullopt when a scan failed.
std::optional<uint8_t> offsetSearch(const PassRunner& scan, uint16_t productId, uint8_t gain,
                                    Generation generation = Generation::Newer);

// A black (lamp off) or white (lamp on) pass at 300 or 600 dpi with the record's AFE codes;
// fills the record's arrays of that resolution. The chip generation and the product pick the
// window (calibration_windows.h).
bool shadingPass(const PassRunner& scan, int resolution, bool white, CalibrationRecord& record,
                 uint16_t productId = 0, Generation generation = Generation::Newer);

// False when a colour has more than 8 dark pixels (white level below 21) in the middle of the
// 300 dpi white arrays: no sheet, or a dark one.
bool whiteCheck(const CalibrationRecord& record);

// Scans the empty paper path with the record's settings and stores the means of its middle third
// as the record's background means (the top-edge references of a page). Works on a copy: the
// record's arrays stay as they are.
bool measureBackground(const PassRunner& scan, CalibrationRecord& record, uint16_t productId = 0,
                       Generation generation = Generation::Newer);

// Gain search, offset search, shading passes at 300 dpi, white check, shading passes at 600 dpi,
// on a sheet already drawn in. Fills the record's AFE codes and arrays.
bool calibrationSequence(const PassRunner& scan, uint16_t productId, CalibrationRecord& record,
                         Generation generation = Generation::Newer);

}  // namespace orvel::device
