// The hardware settings of one scan (a page, a calibration pass, a single line), from which
// Chip::Api_SetScanParameter computes the register recipe. The chip's option bits that no scan
// sets (bit 5 of registers 0x01 and 0x02, bit 3 of 0x05, bit 2 of 0x60) and its double-width
// transfer are not settings: the recipes write them clear.
#pragma once

#include <cstdint>

namespace orvel::device {

struct ChipSettings {
  // First sensor pixel, in units of the 1200 dpi optical grid.
  uint32_t pixelStart = 0;
  // Lines to feed before the window.
  uint32_t yStart = 0;
  // Pixels per line at the scan resolution.
  uint32_t pixels = 0;
  // Lines to scan; a sheet-fed page asks for 0xFFFF and is ended by the page end instead.
  uint32_t lines = 0;
  // Scan resolution across (300 or 600 dpi) and along the feed.
  uint16_t xRes = 600;
  uint16_t yRes = 600;
  // One colour channel (`channel`: 0 red, 1 green, 2 blue) instead of colour.
  bool oneChannel = false;
  uint8_t channel = 0;
  // Bits per sample: 8, or 16 for 16-bit samples.
  uint8_t bitsPerChannel = 8;
  // 8 or 24; the scan job's business, not the chip's.
  uint8_t bitsPerPixel = 24;
  // Milliseconds.
  float linePeriod = 1.0f;
  float exposureRed = 0.7f;
  float exposureGreen = 0.7f;
  float exposureBlue = 0.4f;
  // Optical resolution / xRes (2 at 600 dpi, 4 at 300 dpi); also selects the sensor timing set.
  uint8_t stepDivider = 2;
  // Lines per motor step minus 1; the chip holds at most 31.
  uint8_t motorLinesPerStep = 0;
  // Scan without moving the paper.
  bool noMotor = false;
  // 1 sets the lamp-mode bit of the scan set-up.
  uint8_t lampMode = 1;
  // Bits 0-2 of register 0x06; 0 is normal.
  uint8_t bufferMode = 0;
  // A sheet-fed page that the chip ends by itself when the card has passed; otherwise a plain
  // scan of `lines` lines (calibration, single lines).
  bool sheetMode = true;
  // 1-bit data from the chip.
  bool lineArt = false;
  // The lamp current step of the device settings file (0-3); the older generation's set-up
  // writes it with the sensor clock.
  uint8_t current = 0;
};

// The step divider of a scan at 600 dpi or at 300 dpi (any other resolution) on a chip whose
// sensor grid has `opticalResolution` dots per inch: 2 and 4 on the newer chip's 1200 dpi grid,
// 1 and 2 on the older chip's 600 dpi one.
constexpr uint8_t stepDividerFor(uint16_t opticalResolution, int32_t resolution) {
  return static_cast<uint8_t>(opticalResolution / (resolution == 600 ? 600 : 300));
}

}  // namespace orvel::device
