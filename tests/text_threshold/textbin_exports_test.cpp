// The three exports through the shared library: sizes, region alignment, what the one-bit
// output holds, which destination bytes change, and refused arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "heapkit.h"
#include "synthetic_card.h"
#include "text_threshold.h"
#include "textbin.h"

namespace orvel::textbin {
namespace {

// Blocks from the exports go back through hfreeMem even when an ASSERT leaves the test early.
struct HeapkitFree {
  void operator()(uint8_t* block) const { hfreeMem(block); }
};
using Block = std::unique_ptr<uint8_t, HeapkitFree>;

// A size the exports never report, so a test can tell whether an output was written at all.
constexpr int16_t kUnwritten = -7;

bool IsSet(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// Checks a packed image of `rows` x `bytesPerRow` against the grey pixels it came from:
// packed pixel (x, y) is grey pixel (left + x, top + y), black below `threshold`.
void ExpectPacked(const uint8_t* packed, int rows, int bytesPerRow, const uint8_t* grey,
                  size_t stride, int top, int left, uint8_t threshold) {
  // All 8 * bytesPerRow bits are compared, so `bytesPerRow` must count only whole bytes that lie
  // inside the grey image.
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < 8 * bytesPerRow; ++x) {
      const bool black = grey[(top + y) * stride + left + x] < threshold;
      ASSERT_EQ(IsSet(packed + y * bytesPerRow, x), black) << "pixel " << x << ", " << y;
    }
  }
}

struct SizeCase {
  int32_t height, width;
  bool converted;
  int16_t outHeight, outWidth;
};

TEST(ThresholdTextImage, ReportsWholeBytesOfWidth) {
  // A side of 4 is refused before the sizes are written, while 5 x 5 writes them. Width 13 keeps
  // 13 / 8 = 1 whole byte (8 columns); widths under 8 report width 0 and return no block.
  const SizeCase cases[] = {
      {20, 4, false, kUnwritten, kUnwritten},  // too narrow
      {4, 20, false, kUnwritten, kUnwritten},  // too low
      {20, 6, false, 20, 0},                   // no whole byte: nothing to allocate
      {20, 8, true, 20, 8},
      {20, 13, true, 20, 8},  // the last 5 columns are dropped
      {5, 5, false, 5, 0},
  };
  for (const SizeCase& c : cases) {
    const std::vector<uint8_t> grey(size_t(c.height) * c.width, 200);
    int16_t outHeight = kUnwritten;
    int16_t outWidth = kUnwritten;
    Block block(ThresholdTextImage(grey.data(), c.height, c.width, &outHeight, &outWidth));
    EXPECT_EQ(block != nullptr, c.converted) << c.width << " x " << c.height;
    EXPECT_EQ(outHeight, c.outHeight) << c.width << " x " << c.height;
    EXPECT_EQ(outWidth, c.outWidth) << c.width << " x " << c.height;
  }
}

// With 40 x 20 the outer 15 % is 6 columns and 3 rows, so pixels (0,0), (0,1), (19,38) and (19,39)
// stay outside the window that sets the threshold.
TEST(ThresholdTextImage, UsesTheCentralThresholdOnEveryPixel) {
  // Uniform 200 in the centre gives threshold 80. Levels 79 and 80 placed in the outer 15 %
  // do not change it, and show where it lies: 79 black, 80 white.
  constexpr int kWidth = 40;
  constexpr int kHeight = 20;
  std::vector<uint8_t> grey(kWidth * kHeight, 200);
  grey[0 * kWidth + 0] = 79;
  grey[0 * kWidth + 1] = 80;
  grey[19 * kWidth + 38] = 79;
  grey[19 * kWidth + 39] = 80;
  int16_t outHeight = 0;
  int16_t outWidth = 0;
  Block block(ThresholdTextImage(grey.data(), kHeight, kWidth, &outHeight, &outWidth));
  ASSERT_NE(block, nullptr);
  // The 200-level pixels must all be white and only the two 79s black.
  ExpectPacked(block.get(), kHeight, kWidth / 8, grey.data(), kWidth, 0, 0, 80);
  EXPECT_TRUE(IsSet(block.get(), 0));
  EXPECT_FALSE(IsSet(block.get(), 1));
}

TEST(ThresholdTextImage, PacksACardAtItsOwnThreshold) {
  constexpr int kWidth = 437;  // not a multiple of 8 nor of 16
  constexpr int kHeight = 260;
  const std::vector<uint8_t> card = testing::SyntheticCard(kWidth, kHeight);
  const uint8_t threshold = TextThresholdReference(
      GreyImage{card, kWidth}, SampleWindow{39, 221, 65, 371});  // trunc(0.15 h) .. trunc(0.85 h)
  int16_t outHeight = 0;
  int16_t outWidth = 0;
  Block block(ThresholdTextImage(card.data(), kHeight, kWidth, &outHeight, &outWidth));
  ASSERT_NE(block, nullptr);
  // 437 columns hold 54 whole bytes, 432 pixels; the last 5 columns are dropped.
  EXPECT_EQ(outWidth, 432);
  ExpectPacked(block.get(), kHeight, kWidth / 8, card.data(), kWidth, 0, 0, threshold);
}

// A card with a stride wider than its width, for the region exports.
class RegionExports : public ::testing::Test {
 protected:
  static constexpr int kWidth = 300;
  static constexpr int kStride = 304;
  static constexpr int kHeight = 120;
  RegionExports() : grey_(kStride * kHeight) {
    const std::vector<uint8_t> card = testing::SyntheticCard(kWidth, kHeight, 5);
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(&card[y * kWidth], kWidth, &grey_[y * kStride]);
      // The 4 padding columns past the card are set to 0, so a region edge aligned into them, as
      // in 290..299 below, reads black padding.
      std::fill_n(&grey_[y * kStride + kWidth], kStride - kWidth, 0);
    }
  }
  // The reference threshold over a window of grey_, to predict what the region exports use.
  uint8_t Threshold(int top, int bottom, int left, int right) const {
    return TextThresholdReference(GreyImage{grey_, kStride},
                                  SampleWindow{top, bottom, left, right});
  }
  std::vector<uint8_t> grey_;
};

struct AlignCase {
  int32_t left, right;
  int16_t alignedLeft, alignedRight;
};

TEST_F(RegionExports, RegionEdgesMoveToByteBoundaries) {
  // Left 3 is nearer 0 than 8, right 100 nearer 103 than 95; 13 goes in to 16 and 90 to 87. Right
  // 299 rounds to 303, still inside the 304-column stride.
  const AlignCase cases[] = {
      {3, 100, 0, 103},  // both outwards
      {13, 90, 16, 87},  // both inwards
      {8, 15, 8, 15},    // already aligned: one byte
      {4, 11, 0, 15},    // ties go outwards
      {290, 299, 288, 303},
  };
  for (const AlignCase& c : cases) {
    int16_t outHeight = 0;
    int16_t outWidth = 0;
    Block block(ThreshTextImageRegion(grey_.data(), 0, kStride, 10, 89, c.left, c.right, &outHeight,
                                      &outWidth));
    ASSERT_NE(block, nullptr) << c.left << ".." << c.right;
    // Rows 10 to 89 inclusive make 80 rows.
    EXPECT_EQ(outHeight, 80);
    // For 0..103 that is 104 columns, 13 bytes.
    EXPECT_EQ(outWidth, c.alignedRight - c.alignedLeft + 1) << c.left << ".." << c.right;
    // The threshold is measured over the aligned columns, not the requested ones.
    const uint8_t threshold = Threshold(10, 89, c.alignedLeft, c.alignedRight);
    ExpectPacked(block.get(), 80, outWidth / 8, grey_.data(), kStride, 10, c.alignedLeft,
                 threshold);
  }
}

TEST_F(RegionExports, RegionsUnderEightRowsOrColumnsGiveNothing) {
  struct {
    int32_t top, bottom, left, right;
  } cases[] = {
      {10, 16, 0, 63},   // 7 rows
      {10, 17, 13, 18},  // aligned to 16 .. 15: no column
      {10, 17, 0, 2},    // right edge aligned to -1
  };
  // Each refused region must leave the outputs unwritten and the 0x3C-filled destination
  // unchanged; 10..17 below, eight rows, is the smallest accepted height.
  for (const auto& c : cases) {
    int16_t outHeight = kUnwritten;
    int16_t outWidth = kUnwritten;
    EXPECT_EQ(ThreshTextImageRegion(grey_.data(), 0, kStride, c.top, c.bottom, c.left, c.right,
                                    &outHeight, &outWidth),
              nullptr);
    EXPECT_EQ(outHeight, kUnwritten);
    std::vector<uint8_t> dest(kWidth / 8 * kHeight, 0x3C);
    EXPECT_EQ(ThreshTextImageRegionIntoBinImg(grey_.data(), 0, kStride, c.top, c.bottom, c.left,
                                              c.right, dest.data(), kWidth),
              0);
    EXPECT_EQ(dest, std::vector<uint8_t>(dest.size(), 0x3C));
  }
  int16_t outHeight = 0;
  int16_t outWidth = 0;
  Block eightRows(
      ThreshTextImageRegion(grey_.data(), 0, kStride, 10, 17, 0, 63, &outHeight, &outWidth));
  EXPECT_NE(eightRows, nullptr);
  EXPECT_EQ(outHeight, 8);
}

TEST_F(RegionExports, IntoBinImgWritesOnlyTheRegionsBytes) {
  constexpr int kBytesPerRow = kWidth / 8;  // 37
  constexpr uint8_t kGuard = 0xA5;
  struct {
    int32_t top, bottom, left, right;
    int alignedLeft, alignedRight;
  } cases[] = {
      {20, 59, 13, 90, 16, 87},
      {0, 119, 3, 299, 0, 295},  // the right edge stops at the last whole byte
      {7, 14, 100, 107, 96, 111},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dest(kBytesPerRow * kHeight, kGuard);
    ASSERT_EQ(ThreshTextImageRegionIntoBinImg(grey_.data(), 0, kStride, c.top, c.bottom, c.left,
                                              c.right, dest.data(), kWidth),
              1);
    const uint8_t threshold = Threshold(c.top, c.bottom, c.alignedLeft, c.alignedRight);
    for (int y = 0; y < kHeight; ++y) {
      for (int b = 0; b < kBytesPerRow; ++b) {
        // Only bytes inside rows top..bottom and byte columns alignedLeft / 8 .. alignedRight / 8
        // may change; every other byte must keep the guard.
        const bool inRegion =
            y >= c.top && y <= c.bottom && b >= c.alignedLeft / 8 && b <= c.alignedRight / 8;
        if (!inRegion) {
          ASSERT_EQ(dest[y * kBytesPerRow + b], kGuard) << "byte " << b << " of row " << y;
        }
      }
    }
    // Bytes per region row, for example (87 - 16 + 1) / 8 = 9.
    const int bytes = (c.alignedRight - c.alignedLeft + 1) / 8;
    std::vector<uint8_t> region;
    // The region's rows are copied out of the wider destination so ExpectPacked can check them as
    // one packed image.
    for (int y = c.top; y <= c.bottom; ++y) {
      const uint8_t* row = &dest[y * kBytesPerRow + c.alignedLeft / 8];
      region.insert(region.end(), row, row + bytes);
    }
    ExpectPacked(region.data(), c.bottom - c.top + 1, bytes, grey_.data(), kStride, c.top,
                 c.alignedLeft, threshold);
  }
}

TEST(ThreshTextImageRegionIntoBinImg, KeepsTheRightEdgeInsideANarrowerDestination) {
  // Rows padded to 16 bytes hold 13 pixels; the destination has one byte a row. The right
  // edge 12 rounds to 15, past the destination's row: it must stop at 7.
  constexpr int kStride = 16;
  constexpr int kRows = 10;
  const std::vector<uint8_t> grey(kStride * kRows, 0);
  // Destination width 13 gives one byte per row; the four bytes after the tenth row must stay
  // 0x00.
  std::vector<uint8_t> dest(kRows + 4, 0x00);  // 4 guard bytes after the last row
  ASSERT_EQ(ThreshTextImageRegionIntoBinImg(grey.data(), 0, kStride, 0, kRows - 1, 0, 12,
                                            dest.data(), 13),
            1);
  std::vector<uint8_t> expected(kRows, 0x00);  // all black grey 0 at threshold 80: 0 < 80? yes
  // The all-zero grey packs every kept pixel as set, so each row byte is 0xFF.
  std::fill(expected.begin(), expected.end(), 0xFF);
  expected.insert(expected.end(), 4, 0x00);
  EXPECT_EQ(dest, expected);
}

// Refused arguments: result 0, nothing written, nothing read outside the image (the buffers
// are exactly the image's size, so AddressSanitizer sees any stray access).
TEST(TextbinExports, RefuseBadArguments) {
  // The image is exactly 32 x 32 bytes, so any read past it lands outside the buffer.
  constexpr int kSide = 32;
  const std::vector<uint8_t> grey(kSide * kSide, 128);
  const uint8_t* g = grey.data();
  int16_t h = kUnwritten;
  int16_t w = kUnwritten;

  struct WholeCase {
    const uint8_t* image;
    int32_t height, width;
    int16_t* outHeight;
    int16_t* outWidth;
  } wholeCases[] = {
      {nullptr, kSide, kSide, &h, &w}, {g, 0, kSide, &h, &w}, {g, kSide, -8, &h, &w},
      {g, 32768, 8, &h, &w},           {g, 8, 65544, &h, &w}, {g, kSide, kSide, nullptr, &w},
      {g, kSide, kSide, &h, nullptr},
  };
  for (const WholeCase& c : wholeCases) {
    EXPECT_EQ(ThresholdTextImage(c.image, c.height, c.width, c.outHeight, c.outWidth), nullptr)
        << c.width << " x " << c.height;
  }

  struct RegionCase {
    const char* what;
    const uint8_t* image;
    int32_t stride, top, bottom, left, right;
  } regionCases[] = {
      {"null image", nullptr, kSide, 0, 15, 0, 15},
      {"stride 0", g, 0, 0, 15, 0, 15},
      {"stride beyond 16 bits", g, 32768, 0, 15, 0, 15},
      {"negative top", g, kSide, -1, 15, 0, 15},
      {"negative left", g, kSide, 0, 15, -8, 15},
      {"rows inverted", g, kSide, 20, 5, 0, 15},
      {"columns inverted", g, kSide, 0, 15, 24, 8},
      {"right past the stride", g, kSide, 0, 15, 0, kSide},
      {"left past the stride", g, kSide, 0, 15, kSide, kSide + 8},
      {"bottom beyond 16 bits", g, kSide, 0, 32768, 0, 15},
  };
  // One destination is shared by all refused region and destination cases and is compared once at
  // the end.
  std::vector<uint8_t> dest(kSide / 8 * kSide, 0x69);
  const std::vector<uint8_t> untouched = dest;
  for (const RegionCase& c : regionCases) {
    EXPECT_EQ(ThreshTextImageRegion(c.image, 0, c.stride, c.top, c.bottom, c.left, c.right, &h, &w),
              nullptr)
        << c.what;
    EXPECT_EQ(ThreshTextImageRegionIntoBinImg(c.image, 0, c.stride, c.top, c.bottom, c.left,
                                              c.right, dest.data(), kSide),
              0)
        << c.what;
  }
  EXPECT_EQ(ThreshTextImageRegion(g, 0, kSide, 0, 15, 0, 15, nullptr, &w), nullptr);
  EXPECT_EQ(ThreshTextImageRegion(g, 0, kSide, 0, 15, 0, 15, &h, nullptr), nullptr);
  // h and w have been passed to every refused call since the whole-image cases, so kUnwritten here
  // shows none of them wrote a size.
  EXPECT_EQ(h, kUnwritten);
  EXPECT_EQ(w, kUnwritten);

  struct DestCase {
    const char* what;
    uint8_t* dest;
    int32_t stride, right, destWidth;
  } destCases[] = {
      {"null destination", nullptr, kSide, 15, kSide},
      {"destination wider than the stride", dest.data(), 24, 15, kSide},
      {"region past the destination", dest.data(), kSide, 23, 16},
      {"destination width 0", dest.data(), kSide, 15, 0},
      {"destination width beyond 16 bits", dest.data(), 65536 + kSide, 15, 65536 + kSide},
  };
  for (const DestCase& c : destCases) {
    EXPECT_EQ(
        ThreshTextImageRegionIntoBinImg(g, 0, c.stride, 0, 15, 0, c.right, c.dest, c.destWidth), 0)
        << c.what;
  }
  EXPECT_EQ(dest, untouched);
}

}  // namespace
}  // namespace orvel::textbin
