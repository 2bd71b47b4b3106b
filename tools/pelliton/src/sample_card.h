// The bundled sample card, drawn by our own code so that the virtual scanner has something to
// scan on any machine: a 3.5 x 2 inch business card at 600 dpi with text in the built-in
// bitmap font, a photo-like picture of smooth gradients and shapes, and a Code 128 barcode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "page_image.h"

namespace orvel::pelliton {

enum class CardSide : std::uint8_t { Front, Back };

inline constexpr std::int32_t kSampleCardDpi = 600;
inline constexpr std::uint32_t kSampleCardWidth = 2100;   // 3.5 in
inline constexpr std::uint32_t kSampleCardHeight = 1200;  // 2 in
inline constexpr std::string_view kSampleCardBarcode = "PELLITON-450";

// Where the front's picture and barcode lie, in card pixels (for tests and documentation).
struct CardRect {
  int left, top, width, height;
};
inline constexpr CardRect kSampleCardPhoto = {1470, 250, 540, 640};
inline constexpr CardRect kSampleCardBarcodeArea = {90, 880, 1340, 200};

// 24-bit colour, kSampleCardDpi; the same picture every time.
PageImage drawSampleCard(CardSide side);

// A white sheet as wide as the scan area (4.10 x 2.50 in, 600 dpi), for calibration.
PageImage drawCalibrationSheet();

// Writes a picture as the virtual scanner reads cards: a 24-bit BMP with its resolution.
bool writeCardFile(const std::string& path, const PageImage& card, std::string* error);

}  // namespace orvel::pelliton
