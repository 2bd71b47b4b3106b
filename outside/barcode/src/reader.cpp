#include "reader.h"

#include <algorithm>
#include <cmath>

#include <ZXing/ReadBarcode.h>  // ZX_USE_UTF8 comes from the build

#include "straighten.h"

namespace orvel::barcode {
namespace {

// The PDF417 reader copes with a few degrees of skew; beyond that, the image is straightened
// by its estimated skew, looked for up to this far.
constexpr double kMaxSkew = 17;
// Below this, the first pass has seen the symbol as straight as a turned copy would show it.
constexpr double kMinTurn = 1.5;
// Licence symbols have modules of 0.0066 in and more: at the top resolution they keep about
// 2 pixels a module at half size, and the straightened copy costs a quarter.
constexpr int kHalvingDpi = 550;

ZXing::DecodeHints Hints(ZXing::BarcodeFormats formats) {
  ZXing::DecodeHints hints;
  hints.setFormats(formats);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  // ZXing 1.4 stops the process on a failed assertion when it reads Code 128 from a
  // downscaled copy; a card at scanner resolutions is small enough to read at full size.
  hints.setTryDownscale(false);
  return hints;
}

// Grey levels of any depth of row: 1-bit pixels black or white, colours weighted as ZXing
// weighs them.
GreyImage Luminance(const RowImage& image) {
  GreyImage grey{std::vector<std::uint8_t>(static_cast<std::size_t>(image.width) * image.height),
                 image.width, image.height};
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(y) * image.rowBytes;
    std::uint8_t* out = grey.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (int x = 0; x < image.width; ++x) {
      switch (image.bitsPerPixel) {
        case 1:
          out[x] = (in[x >> 3] & (0x80 >> (x & 7))) != 0 ? 0 : 255;
          break;
        case 8:
          out[x] = in[x];
          break;
        default:
          out[x] = ZXing::RGBToLum(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
      }
    }
  }
  return grey;
}

ZXing::ImageView ViewOf(const GreyImage& grey) {
  return {grey.pixels.data(), grey.width, grey.height, ZXing::ImageFormat::Lum};
}

void Collect(const ZXing::Results& results, std::vector<FoundCode>& found) {
  for (const ZXing::Result& result : results) {
    if (!result.isValid()) continue;
    found.push_back({ZXing::ToString(result.format()),
                     {result.bytes().begin(), result.bytes().end()},
                     result.text(),
                     result.format() == ZXing::BarcodeFormat::PDF417});
  }
}

}  // namespace

int MinRowBytes(int width, int bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
      return (width + 7) / 8;
    case 8:
      return width;
    case 24:
      return width * 3;
    default:
      return 0;
  }
}

std::vector<FoundCode> ReadCodes(const RowImage& image, CodeKinds kinds) {
  ZXing::BarcodeFormats formats;
  if (kinds.matrix) formats |= ZXing::BarcodeFormat::MatrixCodes;
  if (kinds.linear) formats |= ZXing::BarcodeFormat::LinearCodes;
  if (kinds.licence) formats |= ZXing::BarcodeFormat::PDF417;
  std::vector<FoundCode> found;
  if (formats.empty()) return found;

  // ZXing takes grey and blue-green-red rows as they are; packed bits it does not.
  GreyImage unpacked;
  if (image.bitsPerPixel == 1) unpacked = Luminance(image);
  const ZXing::ImageView view =
      image.bitsPerPixel == 1 ? ViewOf(unpacked)
                              : ZXing::ImageView(image.pixels.data(), image.width, image.height,
                                                 image.bitsPerPixel == 24 ? ZXing::ImageFormat::BGR
                                                                          : ZXing::ImageFormat::Lum,
                                                 image.rowBytes);
  Collect(ZXing::ReadBarcodes(view, Hints(formats)), found);

  const bool wantPdf417 = formats.testFlag(ZXing::BarcodeFormat::PDF417);
  const bool havePdf417 =
      std::any_of(found.begin(), found.end(), [](const FoundCode& code) { return code.isPdf417; });
  if (!wantPdf417 || havePdf417) return found;

  GreyImage grey = image.bitsPerPixel == 1 ? std::move(unpacked) : Luminance(image);
  if (image.dpi >= kHalvingDpi) grey = Halved(grey);
  const double skew = EstimateSkew(grey, kMaxSkew);
  if (std::abs(skew) < kMinTurn) return found;
  const GreyImage straightened = Rotated(grey, -skew);
  Collect(ZXing::ReadBarcodes(ViewOf(straightened), Hints(ZXing::BarcodeFormat::PDF417)), found);
  return found;
}

}  // namespace orvel::barcode
