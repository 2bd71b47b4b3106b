// Finding and decoding the barcodes of one image with ZXing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvel::barcode {

// Rows top-down, rowBytes apart. 24-bit pixels are blue, green, red; 8-bit pixels are grey
// levels (0 black); 1-bit rows are packed most significant bit first, a set bit black.
struct RowImage {
  std::span<const std::uint8_t> pixels;  // at least rowBytes * height bytes
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  int rowBytes = 0;
  int dpi = 0;  // 0 when not known
};

// The fewest bytes a row of `width` pixels takes, or 0 for a depth other than 1, 8 or 24.
int MinRowBytes(int width, int bitsPerPixel);

struct CodeKinds {
  bool matrix = false;   // PDF417, QR, Micro QR, Data Matrix, Aztec, MaxiCode
  bool linear = false;   // Code 39, 93, 128, EAN/UPC, ITF, Codabar, DataBar
  bool licence = false;  // PDF417, for driver-licence data
  bool any() const { return matrix || linear || licence; }
};

struct FoundCode {
  std::string symbology;            // ZXing's name: "PDF417", "Code128", "QRCode", ...
  std::vector<std::uint8_t> bytes;  // the content as encoded, for licence data
  std::string text;                 // the content as UTF-8 text
  bool isPdf417 = false;
};

// Reads every code of the wanted kinds. When PDF417 is wanted and none was found, it reads
// PDF417 again on a copy of the image straightened by its estimated skew (at half size from
// 600 dpi), since the PDF417 reader gives up on more than a few degrees of skew.
std::vector<FoundCode> ReadCodes(const RowImage& image, CodeKinds kinds);

}  // namespace orvel::barcode
