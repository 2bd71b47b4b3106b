// What one `pelliton scan` asks of the scanner, and how the device's lines look for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "area.h"
#include "orv450.h"
#include "orvel/postprocess/page_finishing.h"
#include "page_image.h"

namespace orvel::pelliton {

enum class ScanMode : std::uint8_t { Color, Gray, Halftone, Lineart };

struct ScanJob {
  // The data source's default area: a landscape business card, 3.6 x 2.2 in, at the border.
  ScanArea area{0, 0, 360, 220};
  std::int32_t resolution = 300;
  ScanMode mode = ScanMode::Color;
  std::int32_t cards = 1;
  bool duplex = false;
  double waitSeconds = 30;  // for the first card and at each prompt
  // Post-processing, as the TWAIN source's defaults: straightened and cropped to the card.
  bool crop = true;
  bool straighten = true;
  postprocess::Merge merge = postprocess::Merge::Separate;
  std::string barcodes;  // the result file of barcode reading, "-" standard output; empty: none

  // Images scanned: a side of a card each.
  std::int32_t images() const { return cards * (duplex ? 2 : 1); }
  // Images written: fewer when sides or cards are merged.
  std::int32_t outputImages() const { return merge == postprocess::Merge::Separate ? images() : 1; }
  // Whether pages are finished before they are written (else they stream as scanned).
  bool finishesPages() const {
    return crop || straighten || merge != postprocess::Merge::Separate || !barcodes.empty();
  }
  // What the device is asked for: black and white of a finished page is made from grey.
  ScanMode deviceMode() const;
  // The device's pixels per line and lines of the area: width and height x resolution / 100,
  // truncated, as the device library computes them (it scans both directions at xDpi).
  std::uint32_t pixelsPerLine() const;
  std::uint32_t lines() const;
};

// The record for QDX450_SetScanParameter: the job's window, resolution and mode, neutral tone
// values, and the data source's defaults for the fields the library carries along.
ScanParameter makeScanParameter(const ScanJob& job);

PixelType pixelTypeOf(ScanMode mode);
// Bytes of one line as QDX450_ReadData delivers it: colour 3 per pixel; grey and halftone 1 per
// pixel (halftone bits are packed at the start of the line); black-and-white 1 bit per pixel.
std::uint32_t deviceLineBytes(ScanMode mode, std::uint32_t pixels);

// Turns `count` device lines of `lineBytes` each into page rows. Colour and grey lines are the
// page's rows as they are: the result points into `lines`. One-bit rows are made in `scratch`:
// halftone marks a dark dot with a set bit, so its bits are inverted into the page's
// set-is-white form; bits beyond the last pixel of a row are cleared.
std::span<const std::uint8_t> pageRows(ScanMode mode, std::uint32_t pixels,
                                       const std::uint8_t* lines, std::uint32_t count,
                                       std::uint32_t lineBytes, std::vector<std::uint8_t>& scratch);

}  // namespace orvel::pelliton
