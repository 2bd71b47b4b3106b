// The bundled sample card: the file the virtual scanner reads, its barcode as a reader sees
// it, and the Code 128 patterns behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "code128.h"
#include "image_readers.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"
#include "sample_card.h"

namespace orvel::pelliton {
namespace {

using orvel::test::TempDir;

TEST(SampleCard, IsA24BitBusinessCardAt600Dpi) {
  TempDir dir;
  const std::string path = dir.file("card.bmp");
  std::string error;
  ASSERT_TRUE(writeCardFile(path, drawSampleCard(CardSide::Front), &error)) << error;
  imaging::BmpFile file(imaging::BmpFlavour::Device);
  ASSERT_TRUE(file.Open(path));
  EXPECT_EQ(file.bitsPerPixel(), 24);
  EXPECT_EQ(file.width(), 2100);   // 3.5 in
  EXPECT_EQ(file.height(), 1200);  // 2 in
  EXPECT_EQ(file.xPixelsPerMetre(), imaging::DpiToPixelsPerMetre(600));
  EXPECT_EQ(file.yPixelsPerMetre(), imaging::DpiToPixelsPerMetre(600));

  // What the virtual scanner will read is what was drawn, row order and colour order included.
  const auto loaded = testing::loadImages(path, ImageFormat::Bmp, &error);
  ASSERT_EQ(loaded.size(), 1u) << error;
  EXPECT_TRUE(loaded[0].page.pixels == drawSampleCard(CardSide::Front).pixels);
}

TEST(SampleCard, SameCardEveryTime) {
  EXPECT_TRUE(drawSampleCard(CardSide::Front).pixels == drawSampleCard(CardSide::Front).pixels);
  EXPECT_FALSE(drawSampleCard(CardSide::Front).pixels == drawSampleCard(CardSide::Back).pixels);
}

TEST(SampleCard, PictureHasTheToneRangeOfAPhoto) {
  // Smooth gradients give many distinct colours; text and bars on paper give a handful.
  const PageImage card = drawSampleCard(CardSide::Front);
  const CardRect r = kSampleCardPhoto;
  std::set<std::uint32_t> colours;
  for (int y = r.top; y < r.top + r.height; ++y) {
    const auto row = card.row(static_cast<std::uint32_t>(y));
    for (int x = r.left; x < r.left + r.width; ++x) {
      colours.insert(row[3 * x] << 16 | row[3 * x + 1] << 8 | row[3 * x + 2]);
    }
  }
  EXPECT_GT(colours.size(), 2000u);
}

TEST(SampleCard, CalibrationSheetIsWhiteAcrossTheWholeScanWidth) {
  const PageImage sheet = drawCalibrationSheet();
  EXPECT_EQ(sheet.width, 2460u);  // 4.10 in at 600 dpi
  EXPECT_EQ(sheet.type, PixelType::Rgb24);
  EXPECT_TRUE(std::all_of(sheet.pixels.begin(), sheet.pixels.end(),
                          [](std::uint8_t v) { return v == 255; }));
}

TEST(Code128, EverySymbolIsThreeBarsAndThreeSpacesOfElevenModules) {
  for (int value = 0; value <= kCode128Stop; ++value) {
    const std::string_view pattern = code128Pattern(value);
    const bool stop = value == kCode128Stop;
    ASSERT_EQ(pattern.size(), stop ? 7u : 6u) << value;
    int modules = 0;
    for (char digit : pattern) {
      EXPECT_TRUE(digit >= '1' && digit <= '4') << value;
      modules += digit - '0';
    }
    EXPECT_EQ(modules, stop ? kCode128StopModules : kCode128SymbolModules) << value;
  }
  // No two symbols alike, or a reader could not tell them apart.
  std::set<std::string_view> distinct;
  for (int value = 0; value <= kCode128Stop; ++value) distinct.insert(code128Pattern(value));
  EXPECT_EQ(distinct.size(), 107u);
  EXPECT_FALSE(code128Widths("caf\xc3\xa9"));
}

}  // namespace
}  // namespace orvel::pelliton
