// Where the calibration file lives and how a page start loads it.
//
// The file is "ORV450.CLB" in the sub-folder "Orvel" of the common documents folder, shared by
// every user: the scanner's users (group "scanner") calibrate, everybody scans with it. The
// package installs the folder; the library makes it when missing (see orvelFolder).
#pragma once

#include <filesystem>
#include <optional>

#include "core/calibration/calibration_record.h"
#include "core/pipeline/software_shading.h"
#include "hardware/trace.h"
#include "hardware/transport.h"

namespace orvel::device {

// The common documents folder (GetCLBPath); nullopt when it cannot be had.
std::optional<std::filesystem::path> GetCLBPath(const Tracer& trace);
// The calibration file's path, its folder created when missing; nullopt when the folder cannot
// be had.
std::optional<std::filesystem::path> calibrationFilePath(const Tracer& trace);

// What a page start takes from the calibration file.
struct PageCalibration {
  CalibrationRecord record;  // the file's record, or the defaults
  bool fromFile = false;     // false: no file, or not a calibration file (size, format mark)
  ShadingArrays shading;     // the window's levels, index 0 at the window's first pixel
};

// Reads the calibration record from `file`. A missing or unreadable file, one of any size but
// the record's, or one without the record's format mark gives the defaults; the shading arrays
// then hold white 200 and black 4 for every pixel. Otherwise the window's levels come from the
// record's arrays of the scan resolution (600 dpi, else 300 dpi): white minus black (at most
// 255) and black, starting at sensor pixel (pixelStart - kBedEdgePixelStart600) / 2 at 600 dpi
// and (pixelStart - kBedEdgePixelStart300) / 4 at 300 dpi, where the calibration's shading passes
// put index 0. The older generation takes its own defaults and window positions for its
// product (calibration_windows.h).
void loadPageCalibration(const std::filesystem::path& file, int scanResolution, int32_t pixelStart,
                         PageCalibration& out, uint16_t productId = 0,
                         Generation generation = Generation::Newer);

// A pixel's shading range: white minus black, capped at 255. The difference is taken without
// sign, so a pixel whose white reading is below its black one gets the widest range (its
// samples pass almost uncorrected) instead of none (a black streak down the page).
inline uint8_t shadingRange(uint8_t white, uint8_t black) {
  const int level = white - black;
  return static_cast<uint8_t>(level < 0 ? 255 : level);
}

// The window derivation alone: for each window pixel j, white - black (at most 255) and black
// of sensor pixel firstPixel + j of arrays of N pixels per colour. Pixels outside the arrays
// repeat the nearest pixel inside them; a window never reaches them, and the window derivation
// must not read past the record for any window a caller asks for.
template <std::size_t N>
void deriveWindowLevels(const uint8_t (&white)[3][N], const uint8_t (&black)[3][N],
                        int32_t firstPixel, ShadingArrays& out) {
  static_assert(N <= kSensorPixels);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t j = 0; j < N; ++j) {
      int64_t p = int64_t{firstPixel} + static_cast<int64_t>(j);
      p = p < 0 ? 0 : (p >= static_cast<int64_t>(N) ? static_cast<int64_t>(N) - 1 : p);
      out.white[c][j] = shadingRange(white[c][p], black[c][p]);
      out.black[c][j] = black[c][p];
    }
  }
}

}  // namespace orvel::device
