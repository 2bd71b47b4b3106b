// The shared post-processing on its own files: straightening a page whose card ended before the
// page did, and the merges a job of sides and cards goes through.
#include "orvel/postprocess/page_finishing.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "alignit.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"
#include "synthetic.h"  // tests/alignit

namespace orvel::postprocess {
namespace {

using imaging::BmpFile;
using imaging::BmpFlavour;
using orvel::test::TempDir;

// The turn alignit finds in the rows of a grey page down to its last row that is not all zero.
float turnOf(const std::string& path) {
  BmpFile file(BmpFlavour::DataSource);
  EXPECT_TRUE(file.Open(path));
  std::vector<std::uint8_t> rows(std::size_t{file.GetStride()} * file.height());
  file.ReadRows(0, file.height(), rows);
  std::int32_t used = file.height();
  while (used > 1 && rows[std::size_t{file.GetStride()} * (used - 1)] == 0) --used;
  float angle = 0.0f;
  DetectAndDeSkewImage_InPlace(rows.data(), used, file.width(), 8, file.GetStride(), &angle);
  return angle;
}

// A page 800 x 600 of a card turned by 4 degrees on the paper path, scanned to its end at row
// 480; the rows below were never reached and are still zero bytes, as a cropped page starts.
TEST(Straightening, TurnsTheCardBackWhenThePageEndsBeforeItsRows) {
  TempDir dir;
  constexpr std::int32_t kWidth = 800, kHeight = 600, kScanned = 480;
  const std::uint16_t stride = imaging::RowBytes(8, kWidth);
  std::vector<std::uint8_t> rows =
      alignit_testing::turnedCard(kWidth, kScanned, 1, stride, 4.0, 0x00);
  rows.resize(std::size_t{stride} * kHeight, 0);
  const std::string page = dir.file("page.bmp");
  const std::string work = dir.file("work.bmp");
  {
    BmpFile file(BmpFlavour::DataSource);
    ASSERT_TRUE(file.Create(page, 8, 300, kWidth, kHeight, false));
    ASSERT_EQ(file.WriteRows(0, kHeight, rows), static_cast<std::uint32_t>(kHeight));
  }
  EXPECT_NEAR(turnOf(page), 4.0, 0.3);
  ASSERT_EQ(finishPage(page, work, {.straighten = true, .crop = false, .blackAndWhite = false}),
            FinishResult::Done);
  EXPECT_NEAR(turnOf(page), 0.0, 0.3) << "the card is still turned";
}

// Writes a grey image whose every pixel is `level`.
void writeImage(const std::string& path, std::int32_t width, std::int32_t height,
                std::uint8_t level) {
  BmpFile file(BmpFlavour::DataSource);
  ASSERT_TRUE(file.Create(path, 8, 300, width, height, false));
  std::vector<std::uint8_t> rows(std::size_t{file.GetStride()} * height, level);
  ASSERT_EQ(file.WriteRows(0, height, rows), static_cast<std::uint32_t>(height));
}

// Each side a size and level of its own (sides 20 x 10, 30 x 12, 40 x 14, 50 x 16); after the
// job, the images left and their sizes and the level at the top left of images[0].
TEST(Merges, AJobOfSidesAndCardsEndsAsItsArrangementSays) {
  struct Case {
    const char* name;
    bool twoSides;
    Merge merge;
    int images;
    std::int32_t width, height;
    std::uint8_t topLeft;
  };
  const Case cases[] = {
      {"two sides apart", true, Merge::Separate, 4, 20, 10, 10},
      {"front above back", true, Merge::Vertical, 1, 50, 52, 10},
      {"front left of back", true, Merge::Horizontal, 1, 90, 28, 10},
      {"back above front", true, Merge::BackFirstVertical, 1, 50, 52, 20},
      {"back left of front", true, Merge::BackFirstHorizontal, 1, 90, 28, 20},
      {"one side, cards below each other", false, Merge::Separate, 1, 50, 52, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::array<std::string, 4> images;
    for (int i = 0; i < 4; ++i) {
      images[i] = dir.file("image" + std::to_string(i) + ".bmp");
      writeImage(images[i], 20 + 10 * i, 10 + 2 * i, static_cast<std::uint8_t>(10 * (i + 1)));
      mergeAfterImage(images, i, c.twoSides, c.merge, dir.file("merged.bmp"));
    }
    EXPECT_EQ(imagesAfterMerges(4, c.twoSides, c.merge), c.images);
    BmpFile first(BmpFlavour::DataSource);
    ASSERT_TRUE(first.Open(images[0]));
    EXPECT_EQ(first.width(), c.width);
    EXPECT_EQ(first.height(), c.height);
    std::vector<std::uint8_t> row(first.pixelRowBytes());
    ASSERT_EQ(first.ReadPixelRows(0, 1, row), 1u);
    EXPECT_EQ(row[0], c.topLeft);
  }
}

}  // namespace
}  // namespace orvel::postprocess
