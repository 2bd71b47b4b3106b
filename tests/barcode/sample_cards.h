// Sample cards of our own for the barcode library, drawn in code with ZXing's writers: an ID
// card with licence data in PDF417 and a Code 128, and a business card with a QR code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::barcode::testing {

// 24-bit rows, blue, green, red, top-down, no padding.
struct CardImage {
  std::vector<std::uint8_t> bgr;
  int width = 0;
  int height = 0;
  int dpi = 0;
  int rowBytes() const { return width * 3; }
};

// What the cards carry.
std::string IdCardLicenceData();      // AAMVA version 10 (SampleLicence of aamva_builder.h)
extern const char kIdCardCode128[];   // printed under the photo
extern const char kBusinessCardQr[];  // a vCard, with a name outside ASCII

CardImage IdCard(int dpi);        // 3.375 x 2.125 in
CardImage BusinessCard(int dpi);  // 3.5 x 2 in

// The card turned by `degrees` (positive clockwise) on the scanner's dark background, as an
// unstraightened scan of a tilted card shows it.
CardImage Turned(const CardImage& card, double degrees);

// The same card as grey levels (rows of width bytes) and as one-bit rows of (width + 7) / 8
// bytes, most significant bit first, a set bit black.
std::vector<std::uint8_t> Grey(const CardImage& card);
std::vector<std::uint8_t> OneBit(const CardImage& card);

}  // namespace orvel::barcode::testing
