/*
 * Turns a ScanJob into what the device library is given and what it delivers. deviceMode picks the
 * mode asked of the device, pixelsPerLine and lines size the area in device pixels, and
 * makeScanParameter fills the record from them. deviceLineBytes and pageRows then shape each block
 * read during the scan: one sizes a device line, the other turns lines into page rows.
 */
#include "scan_job.h"

#include <algorithm>

namespace orvel::pelliton {

namespace {

// Data-source defaults for the tone values (linear curve) and the carried-along fields.
constexpr ScanTone kNeutralTone{0, 0, 100, 255, 0};
constexpr std::int16_t kTrimEdge = 1;
constexpr std::int16_t kLeftSkip = 40;
constexpr std::int16_t kRightSkip = 73;
constexpr std::int16_t kScanSpeed = 5400;
constexpr std::int16_t kGreenChannel = 0;

// Maps the tool's mode onto the library's mode codes; a value outside the enum falls through to
// colour.
std::int16_t deviceMode(ScanMode mode) {
  switch (mode) {
    case ScanMode::Color:
      return QDX450_MODE_COLOR;
    case ScanMode::Gray:
      return QDX450_MODE_GRAY;
    case ScanMode::Halftone:
      return QDX450_MODE_HALFTONE;
    case ScanMode::Lineart:
      return QDX450_MODE_LINEART;
  }
  return QDX450_MODE_COLOR;
}

}  // namespace

// Lineart with crop on is asked as Gray; with crop and straighten off, Separate merge and no
// barcode file it stays Lineart.
ScanMode ScanJob::deviceMode() const {
  const bool blackAndWhite = mode == ScanMode::Lineart || mode == ScanMode::Halftone;
  return finishesPages() && blackAndWhite ? ScanMode::Gray : mode;
}

// Default area: width 360 at 300 dpi gives 360 * 300 / 100 = 1080 pixels, and height 220 gives 660
// lines.
std::uint32_t ScanJob::pixelsPerLine() const {
  return static_cast<std::uint32_t>(area.width * resolution / 100);
}

std::uint32_t ScanJob::lines() const {
  return static_cast<std::uint32_t>(area.height * resolution / 100);
}

ScanParameter makeScanParameter(const ScanJob& job) {
  // Value-initialised, so fields not set below are zero.
  ScanParameter p{};
  p.left = static_cast<std::int16_t>(job.area.left);
  p.top = static_cast<std::int16_t>(job.area.top);
  p.width = static_cast<std::int16_t>(job.area.width);
  p.height = static_cast<std::int16_t>(job.area.height);
  p.xDpi = static_cast<std::int16_t>(job.resolution);
  p.yDpi = static_cast<std::int16_t>(job.resolution);
  // Mode and bits both come from deviceMode(), so a finished black-and-white job asks for 8-bit
  // grey.
  p.mode = deviceMode(job.deviceMode());
  p.bitsPerPixel = static_cast<std::int16_t>(bitsPerPixel(pixelTypeOf(job.deviceMode())));
  p.grayChannel = kGreenChannel;
  p.red = p.green = p.blue = kNeutralTone;
  p.trimEdge = kTrimEdge;
  p.leftSkip = kLeftSkip;
  p.rightSkip = kRightSkip;
  p.scanSpeed = kScanSpeed;
  return p;
}

PixelType pixelTypeOf(ScanMode mode) {
  switch (mode) {
    case ScanMode::Color:
      return PixelType::Rgb24;
    case ScanMode::Gray:
      return PixelType::Gray8;
    case ScanMode::Halftone:
    case ScanMode::Lineart:
      return PixelType::BlackWhite1;
  }
  return PixelType::Rgb24;
}

// Lineart example: 1080 pixels take (1080 + 7) / 8 = 135 bytes, and 1081 take 136. A mode outside
// the enum gives 0.
std::uint32_t deviceLineBytes(ScanMode mode, std::uint32_t pixels) {
  switch (mode) {
    case ScanMode::Color:
      return 3 * pixels;
    case ScanMode::Gray:
    case ScanMode::Halftone:
      return pixels;
    case ScanMode::Lineart:
      return (pixels + 7) / 8;
  }
  return 0;
}

std::span<const std::uint8_t> pageRows(ScanMode mode, std::uint32_t pixels,
                                       const std::uint8_t* lines, std::uint32_t count,
                                       std::uint32_t lineBytes,
                                       std::vector<std::uint8_t>& scratch) {
  const PixelType type = pixelTypeOf(mode);
  // No copy is made here: the span stays valid only while the caller's buffer does.
  if (type != PixelType::BlackWhite1) return {lines, std::size_t{count} * lineBytes};
  const std::size_t rowBytes = (std::size_t{pixels} + 7) / 8;
  const unsigned usedBits = pixels % 8;
  // With 1081 pixels, usedBits is 1 and the mask 0x80 keeps one bit. With 1080 it is 0xFF.
  const std::uint8_t lastMask = usedBits == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - usedBits));
  const std::uint8_t flip = mode == ScanMode::Halftone ? 0xFF : 0x00;
  scratch.resize(rowBytes * count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Lines are stepped by lineBytes but only rowBytes are read: a halftone line of 1080 bytes
    // gives a 135-byte row.
    const std::uint8_t* line = lines + std::size_t{i} * lineBytes;
    std::uint8_t* row = scratch.data() + i * rowBytes;
    std::transform(line, line + rowBytes, row, [flip](std::uint8_t b) { return b ^ flip; });
    row[rowBytes - 1] &= lastMask;
  }
  // The span points into scratch, so it is valid until scratch is next resized.
  return scratch;
}

}  // namespace orvel::pelliton
