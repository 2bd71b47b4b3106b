// The sample card's barcode as an independent reader (ZXing) sees it, and every Code 128
// pattern behind it.
#include <gtest/gtest.h>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include "code128.h"
#include "sample_card.h"

namespace orvel::pelliton {
namespace {

// The grey level of a colour page, as a barcode reader takes it.
std::vector<std::uint8_t> luminance(const PageImage& page) {
  std::vector<std::uint8_t> grey(std::size_t{page.width} * page.height);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const auto row = page.row(y);
    for (std::uint32_t x = 0; x < page.width; ++x) {
      grey[std::size_t{y} * page.width + x] =
          static_cast<std::uint8_t>((row[3 * x] * 30 + row[3 * x + 1] * 59 + row[3 * x + 2] * 11) / 100);
    }
  }
  return grey;
}

std::string decode(const std::vector<std::uint8_t>& grey, int width, int height) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Code128);
  hints.setTryHarder(true);
  const auto result = ZXing::ReadBarcode(ZXing::ImageView(grey.data(), width, height, ZXing::ImageFormat::Lum), hints);
  return result.isValid() ? result.text() : std::string("<nothing>");
}

TEST(SampleCard, BarcodeReadsBackWholeAndFromTheCard) {
  const PageImage card = drawSampleCard(CardSide::Front);
  EXPECT_EQ(decode(luminance(card), static_cast<int>(card.width), static_cast<int>(card.height)),
            kSampleCardBarcode);
}

TEST(Code128, AReaderDecodesEveryCheckSymbol) {
  // A text for each of the 103 check values, so that every data and check pattern is read by
  // an independent decoder at least once.
  constexpr int kModule = 3;
  constexpr int kQuiet = 10 * kModule;
  constexpr int kHeight = 40;
  for (int check = 0; check < 103; ++check) {
    std::string text;
    for (int a = 33; a <= 126 && text.empty(); ++a) {
      for (int b = 33; b <= 126; ++b) {
        const std::string candidate = {'K', static_cast<char>(a), static_cast<char>(b)};
        if (code128CheckValue(candidate) == check) {
          text = candidate;
          break;
        }
      }
    }
    ASSERT_FALSE(text.empty()) << check;
    const auto widths = code128Widths(text);
    ASSERT_TRUE(widths);
    std::vector<std::uint8_t> row(kQuiet, 255);
    bool bar = true;
    for (std::uint8_t w : *widths) {
      row.insert(row.end(), std::size_t{w} * kModule, bar ? 0 : 255);
      bar = !bar;
    }
    row.insert(row.end(), kQuiet, 255);
    std::vector<std::uint8_t> image;
    for (int y = 0; y < kHeight; ++y) image.insert(image.end(), row.begin(), row.end());
    EXPECT_EQ(decode(image, static_cast<int>(row.size()), kHeight), text) << "check value " << check;
  }
}

}  // namespace
}  // namespace orvel::pelliton
