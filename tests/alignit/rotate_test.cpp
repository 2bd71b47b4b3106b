// The turn itself: every instruction-set path gives the plain path's bytes, and a one-pixel
// line stays a thin, dark, straight line.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "skew.h"

namespace alignit {
namespace {

#ifdef __x86_64__
TEST(Interpolation, Avx2RunsGiveThePlainRunsBytes) {
  if (!HasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(3);
  const int32_t w = 203, h = 120;
  for (int channels : {1, 3}) {
    const std::ptrdiff_t stride = w * WorkPixelBytes(channels);
    std::vector<uint8_t> source(static_cast<std::size_t>(stride) * h + 16);
    for (auto& v : source) v = static_cast<uint8_t>(random());
    for (double degrees : {0.0, 0.3, -7.0, 15.0, -15.0}) {
      const double r = degrees * std::acos(-1.0) / 180.0;
      // A run that starts inside and, turned, stays inside the source's squares.
      const alignit::Run run{source.data(),
                             stride,
                             static_cast<int32_t>(2.37 * 65536),
                             static_cast<int32_t>(50.61 * 65536),
                             static_cast<int32_t>(std::lround(std::cos(r) * 65536 * 0.9)),
                             static_cast<int32_t>(std::lround(-std::sin(r) * 65536 * 0.9)),
                             150};
      for (int32_t count : {150, 7, 8, 9, 1}) {
        alignit::Run part = run;
        part.count = count;
        std::vector<uint8_t> plain(static_cast<std::size_t>(count) * channels);
        std::vector<uint8_t> wide(plain.size());
        InterpolateRunScalar(part, channels, plain.data());
        InterpolateRunAvx2(part, channels, wide.data());
        ASSERT_EQ(plain, wide) << channels << " channel(s), " << degrees << " degrees, " << count
                               << " pixels";
      }
    }
  }
}

TEST(Interpolation, Avx2ExpandsColourRowsAsThePlainLoop) {
  if (!HasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(4);
  for (int32_t width : {1, 9, 10, 11, 17, 333}) {
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (auto& v : row) v = static_cast<uint8_t>(random());
    std::vector<uint8_t> plain(static_cast<std::size_t>(width) * 4, 0xEE), wide(plain.size(), 0xEE);
    ExpandColourRowScalar(row.data(), plain.data(), width);
    ExpandColourRowAvx2(row.data(), wide.data(), width);
    ASSERT_EQ(plain, wide) << width << " pixels";
  }
}
#endif

TEST(Interpolation, AOnePixelLineStaysAThinStraightLine) {
  const int32_t w = 401, h = 301;
  std::vector<uint8_t> image(static_cast<std::size_t>(w) * h, 255);
  const int32_t lineRow = 150;
  for (int32_t x = 0; x < w; ++x) image[static_cast<std::size_t>(lineRow) * w + x] = 0;
  const double degrees = 10.0;
  ASSERT_TRUE(RotateInPlace(image.data(), w, h, w, 1, degrees, {255, 255, 255}));
  // Turned clockwise as shown, the line now falls to the right: y = 150.5 + (x + 0.5 - 200.5) tan.
  const double slope = std::tan(degrees * std::acos(-1.0) / 180.0);
  for (int32_t x = 100; x < 300; ++x) {
    double weight = 0.0, moment = 0.0;
    int32_t darkPixels = 0, darkest = 255;
    for (int32_t y = 0; y < h; ++y) {
      const int v = image[static_cast<std::size_t>(y) * w + x];
      darkest = std::min(darkest, v);
      if (v < 250) ++darkPixels;
      weight += 255 - v;
      moment += (255 - v) * (y + 0.5);
    }
    ASSERT_LE(darkPixels, 3) << "column " << x;
    ASSERT_LE(darkest, 140) << "column " << x;  // at worst two pixels of half the ink
    ASSERT_NEAR(moment / weight, 150.5 + (x + 0.5 - 200.5) * slope, 0.25) << "column " << x;
    // All the line's ink is still there (bilinear keeps the sum along a column within a few %).
    ASSERT_NEAR(weight, 255.0 / std::cos(degrees * std::acos(-1.0) / 180.0), 20.0)
        << "column " << x;
  }
}

}  // namespace
}  // namespace alignit
