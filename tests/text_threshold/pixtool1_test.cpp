// The outside-library stand-ins: bound alignment, the packed layout, region writes that leave
// their surroundings alone, refused arguments, and heapkit blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "heapkit.h"
#include "pack_row.h"
#include "pixtool1.h"

namespace {

// L and R are the two side codes FindNearestByteCol accepts; the 'X' case in the table stands for
// any other value, which it refuses with -1.
constexpr int32_t L = PIXTOOL1_LEFT_BOUND;
constexpr int32_t R = PIXTOOL1_RIGHT_BOUND;

// One input triple for FindNearestByteCol and the column it must return, with -1 marking a refused
// input.
struct BoundCase {
  int32_t column, stride, side;
  int16_t expected;
};

TEST(FindNearestByteCol, MovesBoundsToTheNearestByteEdgeWithinTheRow) {
  // A left bound moves to a multiple of 8 and a right bound to 8k-1, whichever is nearer; ties go
  // outwards: left 4 is 4 from 0 and 8 and goes to 0, right 3 is 4 from -1 and 7 and goes to 7.
  // With stride 100 the whole bytes end at column 95, so right 99 gives 95. A negative column, a
  // column equal to the stride, stride 0 or 32768, and an unknown side give -1.
  const BoundCase cases[] = {
      {0, 100, L, 0},    {3, 100, L, 0},    {4, 100, L, 0},  // 4 past an edge: outwards
      {5, 100, L, 8},    {8, 100, L, 8},    {12, 100, L, 8},  {13, 100, L, 16},
      {99, 100, L, 96},                                        // never past the last whole byte
      {7, 100, R, 7},    {10, 100, R, 7},   {11, 100, R, 15},  // 11: a tie, outwards
      {2, 100, R, -1},   {3, 100, R, 7},    {90, 100, R, 87}, {99, 100, R, 95},
      {12, 13, R, 7},    {12, 13, L, 8},    {5, 7, R, -1},  // under one whole byte
      {-1, 100, L, -1},  {100, 100, R, -1}, {0, 0, L, -1},    {0, 32768, L, -1},
      {5, 100, 'X', -1},
  };
  // EXPECT rather than ASSERT, so every failing case is reported with its own inputs.
  for (const BoundCase& c : cases) {
    EXPECT_EQ(FindNearestByteCol(c.column, c.stride, c.side), c.expected)
        << "column " << c.column << " stride " << c.stride << " side " << char(c.side);
  }
}

// Bit 7 - (x mod 8) of byte x div 8 is pixel x; set means darker than the threshold.
bool IsSet(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// Widths 1 to 40 cover every remainder of width mod 8 and rows of up to five bytes, including a
// partial last byte.
TEST(ThreshAndPackByteIntoBinImage, PacksMostSignificantBitFirstSetMeaningBlack) {
  std::mt19937 random(3);
  for (int width = 1; width <= 40; ++width) {
    const int height = 3;
    const int bytesPerRow = (width + 7) / 8;
    std::vector<uint8_t> grey(size_t(width) * height);
    for (uint8_t& level : grey) {
      // Levels 120 to 135 include 128 itself, which must pack as white because the comparison is
      // strict.
      level = uint8_t(120 + random() % 16);  // around the threshold, both sides and equal
    }
    // The 0xEE fill means any bit left unwritten, including the padding bits after `width` in a
    // partial last byte, shows up as a wrong value.
    std::vector<uint8_t> packed(size_t(bytesPerRow) * height, 0xEE);
    ASSERT_EQ(
        ThreshAndPackByteIntoBinImage(grey.data(), height, width, packed.data(), bytesPerRow, 128),
        1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < 8 * bytesPerRow; ++x) {
        // Padding bits past `width` must come out clear, not black.
        const bool black = x < width && grey[y * width + x] < 128;
        ASSERT_EQ(IsSet(&packed[y * bytesPerRow], x), black)
            << "width " << width << " row " << y << " pixel " << x;
      }
    }
  }
}

// Every instruction-set path of the row packer against the definition, at every row length
// up to a few vector widths (whole vectors, tails, and tails after whole vectors).
TEST(PackRow, EveryPathPacksExactlyTheDefinedBits) {
  using PackFunction = void (*)(const uint8_t*, size_t, uint8_t*, uint8_t) noexcept;
  // The baseline is always checked; the AVX2 path is added only on x86_64 builds whose CPU reports
  // AVX2.
  std::vector<std::pair<const char*, PackFunction>> paths = {
      {"baseline", &pixtool1::PackRowBaseline}};
#ifdef __x86_64__
  if (pixtool1::HasAvx2()) {
    paths.emplace_back("avx2", &pixtool1::PackRowAvx2);
  }
#endif
  std::mt19937 random(5);
  std::vector<uint8_t> grey(300);
  for (uint8_t& level : grey) level = uint8_t(random());
  // Threshold 0 makes no pixel black and 255 makes every pixel but 255 black, so the extremes of
  // the strict comparison are covered.
  for (const uint8_t threshold : {0, 1, 127, 128, 200, 255}) {
    for (size_t pixels = 0; pixels <= grey.size(); ++pixels) {
      std::vector<uint8_t> expected((pixels + 7) / 8);
      // The reference row is built byte by byte; for 13 pixels, byte 0 comes from 8 levels and
      // byte 1 from the remaining 5.
      for (size_t x = 0; x < pixels; x += 8) {
        expected[x / 8] = pixtool1::PackByte(&grey[x], std::min<size_t>(8, pixels - x), threshold);
      }
      for (const auto& [name, pack] : paths) {
        // The guard byte after (pixels + 7) / 8 bytes catches any store past the packed row.
        std::vector<uint8_t> packed(expected.size() + 1, 0xC3);  // one guard byte
        pack(grey.data(), pixels, packed.data(), threshold);
        ASSERT_EQ(packed.back(), 0xC3) << name << ": wrote past " << pixels << " pixels";
        packed.pop_back();
        ASSERT_EQ(packed, expected)
            << name << ", " << pixels << " pixels, threshold " << int(threshold);
      }
    }
  }
}

TEST(ThreshAndPackByteIntoBinImage, ThresholdIsStrict) {
  const uint8_t grey[8] = {0, 79, 80, 81, 255, 80, 79, 0};
  uint8_t packed = 0;
  ThreshAndPackByteIntoBinImage(grey, 1, 8, &packed, 1, 80);
  // At threshold 80, levels 0 and 79 at both ends are black and 80, 81, 255 in the middle are
  // white, giving 1100 0011.
  EXPECT_EQ(packed, 0b1100'0011);
  ThreshAndPackByteIntoBinImage(grey, 1, 8, &packed, 1, 0);
  EXPECT_EQ(packed, 0) << "threshold 0 leaves every pixel white";
}

// Width 13 with one byte per row packs only pixels 0 to 7 of each row; the second row is still
// read from offset 13, and the guard 0x55 must stay.
TEST(ThreshAndPackByteIntoBinImage, DropsPixelsBeyondTheWholeBytes) {
  std::vector<uint8_t> grey(13 * 2, 0);      // all black, width 13
  std::vector<uint8_t> packed(2 + 1, 0x55);  // two rows of one byte, one guard byte
  ThreshAndPackByteIntoBinImage(grey.data(), 2, 13, packed.data(), 1, 128);
  EXPECT_EQ(packed, (std::vector<uint8_t>{0xFF, 0xFF, 0x55}));
}

TEST(ThreshByteRegionIntoBinImage, PacksTheRegionFromItsCorner) {
  constexpr int kStride = 40;
  std::vector<uint8_t> grey(kStride * 10, 255);
  grey[3 * kStride + 8] = 0;       // region corner (3, 8)
  grey[4 * kStride + 8 + 15] = 0;  // last pixel of region row 1
  grey[3 * kStride + 7] = 0;       // left of the region
  std::vector<uint8_t> packed(2 * 2);
  // The region starts at row 3, column 8 and is 2 rows of 2 bytes (16 pixels); the black pixel at
  // column 7 lies outside it.
  ASSERT_EQ(ThreshByteRegionIntoBinImage(grey.data(), kStride, 3, 8, packed.data(), 2, 2, 128), 1);
  // Corner pixel gives the top bit of byte 0 (0x80); pixel 15 of region row 1 gives the low bit of
  // byte 3 (0x01).
  EXPECT_EQ(packed, (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01}));
}

TEST(ThreshByteRegionIntoFullBinImage, ChangesOnlyTheRegionsBits) {
  constexpr int kStride = 48;
  constexpr int kBytesPerRow = 6;
  std::vector<uint8_t> grey(kStride * 6, 0);  // all black
  struct {
    int top, left, bottom, right;
  } regions[] = {{1, 8, 4, 23}, {0, 3, 5, 20}, {2, 10, 2, 13}, {0, 0, 5, 47}};
  for (const auto& r : regions) {
    std::vector<uint8_t> packed(kBytesPerRow * 6, 0x00);  // all white
    ASSERT_EQ(ThreshByteRegionIntoFullBinImage(grey.data(), kStride, r.top, r.left, r.bottom,
                                               r.right, packed.data(), kBytesPerRow, 128),
              1);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8 * kBytesPerRow; ++x) {
        // The grey input is all black and the destination starts all white, so the set bits must
        // mark exactly the region.
        const bool inside = y >= r.top && y <= r.bottom && x >= r.left && x <= r.right;
        ASSERT_EQ(IsSet(&packed[y * kBytesPerRow], x), inside)
            << "region " << r.left << ".." << r.right << " pixel " << x << ", " << y;
      }
    }
  }
}

TEST(Pixtool1, RefusesBadArgumentsWithoutWriting) {
  std::vector<uint8_t> grey(16 * 16, 0);
  std::vector<uint8_t> packed(64, 0x5A);
  const std::vector<uint8_t> untouched = packed;
  uint8_t* d = packed.data();
  const uint8_t* g = grey.data();
  EXPECT_EQ(ThreshAndPackByteIntoBinImage(nullptr, 2, 16, d, 2, 128), 0);
  EXPECT_EQ(ThreshAndPackByteIntoBinImage(g, 2, 16, nullptr, 2, 128), 0);
  EXPECT_EQ(ThreshAndPackByteIntoBinImage(g, -1, 16, d, 2, 128), 0);
  EXPECT_EQ(ThreshAndPackByteIntoBinImage(g, 2, 16, d, -2, 128), 0);
  // Left 8 plus 2 bytes (16 pixels) reaches column 23, past the 16-column row.
  EXPECT_EQ(ThreshByteRegionIntoBinImage(g, 16, 0, 8, d, 2, 2, 128), 0) << "wider than the row";
  EXPECT_EQ(ThreshByteRegionIntoBinImage(g, 16, -1, 0, d, 2, 2, 128), 0);
  EXPECT_EQ(ThreshByteRegionIntoFullBinImage(g, 16, 3, 0, 2, 7, d, 2, 128), 0) << "inverted";
  EXPECT_EQ(ThreshByteRegionIntoFullBinImage(g, 16, 0, 8, 2, 7, d, 2, 128), 0) << "inverted";
  // Right 16 equals the stride; right 15 in the next case needs two bytes but the destination row
  // holds one.
  EXPECT_EQ(ThreshByteRegionIntoFullBinImage(g, 16, 0, 0, 2, 16, d, 4, 128), 0) << "past stride";
  EXPECT_EQ(ThreshByteRegionIntoFullBinImage(g, 16, 0, 0, 2, 15, d, 1, 128), 0)
      << "past the destination's row";
  // Every call above was refused, so no byte of the destination may have changed.
  EXPECT_EQ(packed, untouched);
}

TEST(Heapkit, BlocksAreZeroedOnRequestAndZeroSizeGivesNone) {
  // A zero-size request yields no block; the 4096-byte block must read all zero, and freeing null
  // must simply return.
  EXPECT_EQ(hallocMem(0, HEAPKIT_ZEROINIT), nullptr);
  auto* block = static_cast<uint8_t*>(hallocMem(4096, HEAPKIT_ZEROINIT));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 4096), std::vector<uint8_t>(4096, 0));
  hfreeMem(block);
  hfreeMem(nullptr);
}

}  // namespace
