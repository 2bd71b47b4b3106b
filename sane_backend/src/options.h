// The backend's options: their descriptors, the values a frontend sets, and what they make of
// the device's scan parameters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orv450.h"
#include "pelliton/sane.h"

namespace orvel::sane {

enum Option : SANE_Int {
  kOptionCount = 0,
  kGroupMode,
  kMode,
  kResolution,
  kPreview,
  kWait,
  kGroupGeometry,
  kTopLeftX,
  kTopLeftY,
  kBottomRightX,
  kBottomRightY,
  kGroupEnhancement,
  kBrightness,
  kContrast,
  kGamma,
  kHighlight,
  kShadow,
  kGroupFinishing,
  kCrop,
  kStraighten,
  kBarcodes,
  kGroupSensors,
  kButton,
  kCardIn,
  kNeedCalibration,
  kCalibrate,
  kOptionTotal
};

enum class ScanMode : std::uint8_t { Color, Gray, Lineart, Halftone };

// The values of the settable options.
struct Settings {
  ScanMode mode = ScanMode::Color;
  SANE_Int resolution = 300;
  SANE_Bool preview = SANE_FALSE;
  SANE_Int waitSeconds = 30;
  // Millimetres, fixed-point, from the slot's right-hand border and the card's leading edge.
  SANE_Fixed tlX = 0;
  SANE_Fixed tlY = 0;
  SANE_Fixed brX = 0;
  SANE_Fixed brY = 0;
  SANE_Int brightness = 0;
  SANE_Int contrast = 0;
  SANE_Fixed gamma = SANE_FIX(1.0);
  SANE_Int highlight = 255;
  SANE_Int shadow = 0;
  // Finishing, as the TWAIN source's defaults: the page is straightened and cropped to its card.
  SANE_Bool crop = SANE_TRUE;
  SANE_Bool straighten = SANE_TRUE;
  std::string barcodes;  // results file of barcode reading; empty: none

  // Whether a page is finished before its first byte goes out (else it streams as scanned).
  bool finishesPages() const { return crop || straighten || !barcodes.empty(); }
};

// Room for the barcode results file's name, its terminating zero included.
constexpr SANE_Int kBarcodesSize = 1024;

// The resolution previews scan at.
constexpr SANE_Int kPreviewResolution = 75;

// The geometry of one scan, in the device's units, and its lines as the device delivers them.
struct ScanGeometry {
  std::int16_t left = 0, top = 0, width = 0, height = 0;  // 1/100 inch
  SANE_Int resolution = 0;
  ScanMode mode = ScanMode::Color;
  std::uint32_t pixels() const { return static_cast<std::uint32_t>(width * resolution / 100); }
  std::uint32_t lines() const { return static_cast<std::uint32_t>(height * resolution / 100); }
  // Bytes of one line from QDX450_ReadData, and of one line as SANE frontends get it.
  std::uint32_t deviceLineBytes() const;
  std::uint32_t saneLineBytes() const;
  SANE_Parameters parameters() const;  // lines = the area's lines
};

class Options {
 public:
  // Ranges and defaults from the scanner's description: the area is the whole scan area.
  explicit Options(const ScannerAbility& ability);

  const SANE_Option_Descriptor* descriptor(SANE_Int option) const;
  const Settings& settings() const { return settings_; }

  // Reads or writes a settable option's value (not the sensors or the button).
  SANE_Status get(SANE_Int option, void* value) const;
  SANE_Status set(SANE_Int option, void* value, SANE_Int* info);

  ScanGeometry geometry() const;
  ScanParameter scanParameter() const;

 private:
  Settings settings_;
  SANE_Range widthRange_{};
  SANE_Range lengthRange_{};
  std::array<SANE_Option_Descriptor, kOptionTotal> descriptors_{};
};

// Converts between fixed-point millimetres and the device's 1/100 inch (rounded to the nearest).
std::int16_t hundredthsOfInch(SANE_Fixed millimetres);
SANE_Fixed millimetresOf(std::int32_t hundredths);

}  // namespace orvel::sane
