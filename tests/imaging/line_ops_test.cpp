/*
 * Checks the line-level image operations against plain reference code written here.
 * CreateGammaTable is compared with a step-by-step tone curve, LineProcessor's ColorToGray and
 * one-bit packing with per-pixel sums and bit setting, ScaleLines with a whole-image bilinear
 * formula, and DetectEdge is run on constructed blocks. A LineProcessor keeps state between
 * scaling calls, so those tests stream one image in blocks of varying sizes and require the joined
 * output to equal a single pass of the formula. They also check that a release call or a change of
 * geometry starts over. Random inputs come from fixed seeds, so every sweep repeats exactly.
 */
#include "orvel/imaging/line_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace orvel::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed-seed generator, so that every failing case repeats exactly.
Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tone curve

using Table = std::array<std::uint8_t, 256>;

// Converts plain ints to the 16-bit argument types CreateGammaTable takes and returns the filled
// 256-entry table.
Table gammaTable(int brightness, int contrast, int highlight, int shadow, int gamma) {
  Table t{};
  CreateGammaTable(t, static_cast<std::int16_t>(brightness), static_cast<std::int16_t>(contrast),
                   static_cast<std::uint16_t>(highlight), static_cast<std::uint16_t>(shadow),
                   static_cast<std::uint16_t>(gamma));
  return t;
}

// The tone curve written out step by step for arguments whose products stay within 32 bits.
Table referenceGammaTable(int brightness, int contrast, int highlight, int shadow, int gamma) {
  // Starts from the identity. span is what contrast leaves of the 0–255 range, lo the input level
  // below which output is black, hc the width of the white band at the top, and w the input range
  // stretched over the full output. With contrast 50 and neutral shadow and highlight, span = 155,
  // lo = hc = 50 and w = 155, so input 51 maps to 1 × 255 / 155 = 1.
  int t[256];
  for (int i = 0; i < 256; ++i) t[i] = i;
  const int span = 255 - 2 * contrast;
  const int lo = contrast + (shadow * span) / 255;
  // The mask reproduces a 16-bit unsigned difference, so a highlight above 255 gives a large
  // positive value instead of a negative one: 300 becomes 65491, and hc then exceeds the whole
  // range.
  const int hc = contrast + (((255 - highlight) & 0xFFFF) * span) / 255;
  const int w = 255 - lo - hc;
  auto set = [&](int i, int v) {
    // Out-of-range indices are ignored, and values wrap to 0–255 as storing into a byte would, so
    // a stretch result above 255 comes out modulo 256.
    if (i >= 0 && i <= 255) t[i] = ((v % 256) + 256) % 256;
  };
  // Four cases by the signs of lo and hc: a negative one means that end has no clipped band, and
  // the stretch begins below 0 or ends above 255.
  if (lo >= 0 && hc >= 0) {
    for (int i = 0; i < lo; ++i) set(i, 0);
    for (int i = 255 - hc; i <= 255; ++i) set(i, 255);
    // When lo + hc = 255, w is 0 and this loop is empty, so no division by zero happens.
    for (int i = lo; i < 255 - hc; ++i) set(i, ((i - lo) * 255) / w);
  } else if (lo >= 0) {
    for (int i = 0; i < lo; ++i) set(i, 0);
    for (int i = lo; i <= 255; ++i) set(i, ((i - lo) * 255) / w);
  } else if (hc < 0) {
    for (int i = 0; i <= 255; ++i) set(i, (i * 255) / w - lo);
  } else {
    for (int i = 255 - hc; i <= 255; ++i) set(i, 255);
    for (int i = 0; i < 255 - hc; ++i) set(i, (i * 255) / w - lo);
  }
  if (brightness != 0) {
    // Brightness is added after the curve and clamped, so 40 lifts level 220 to 255 and −40 drops
    // 30 to 0.
    for (int& v : t) v = std::clamp(v + brightness, 0, 255);
  }
  // Gamma is in hundredths, with 0 read as 1.0. Each level v/255 is raised to 1/g and rounded half
  // up by adding 0.5 before truncation.
  const float g = gamma == 0 ? 1.0f : static_cast<float>(gamma) / 100.0f;
  const float inv = 1.0f / g;
  Table out{};
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(t[i]) / 255.0f;
    const float r = static_cast<float>(std::pow(static_cast<double>(v), static_cast<double>(inv)));
    out[i] = static_cast<std::uint8_t>(std::trunc(r * 255.0f + 0.5f));
  }
  return out;
}

TEST(CreateGammaTable, NeutralSettingsGiveTheIdentity) {
  const Table t = gammaTable(0, 0, 255, 0, 100);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], i);
  EXPECT_EQ(gammaTable(0, 0, 255, 0, 0), t) << "gamma 0 counts as 1.0";
}

// Contrast 50 blacks out inputs 0–50 and whites out 205 (255 − hc) to 255, stretching the levels
// between. Contrast −50 squeezes the whole input into 50–233, which must stay non-decreasing.
TEST(CreateGammaTable, ContrastStretchesAndLifts) {
  const Table up = gammaTable(0, 50, 255, 0, 100);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(up[i], 0) << i;
  for (int i = 205; i <= 255; ++i) EXPECT_EQ(up[i], 255) << i;
  EXPECT_EQ(up[51], 1);     // 1 * 255 div 155
  EXPECT_EQ(up[204], 253);  // 154 * 255 div 155

  const Table down = gammaTable(0, -50, 255, 0, 100);
  EXPECT_EQ(down[0], 50);
  EXPECT_EQ(down[255], 233);  // 255 * 255 div 355 + 50
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));
}

// Shadow 20 and highlight 235 give lo = hc = 20 and w = 215, so 234 maps to 214 × 255 / 215 = 253
// and 235 is the first white input. In the last three cases, contrast −50 with highlight 100 gives
// lo = −50 and hc = −50 + 155 × 355 / 255 = 165. White therefore starts at 90, and input 89 maps
// to 89 × 255 / 140 + 50 = 212.
TEST(CreateGammaTable, ShadowHighlightBrightnessAndGamma) {
  struct Case {
    int brightness, contrast, highlight, shadow, gamma, index, expected;
  };
  const Case cases[] = {
      {0, 0, 235, 20, 100, 19, 0},    {0, 0, 235, 20, 100, 100, 94},  // (100-20)*255 div 215
      {0, 0, 235, 20, 100, 235, 255}, {0, 0, 235, 20, 100, 234, 253},
      {40, 0, 255, 0, 100, 0, 40},    {40, 0, 255, 0, 100, 220, 255},
      {-40, 0, 255, 0, 100, 30, 0},   {-40, 0, 255, 0, 100, 100, 60},
      {0, 0, 255, 0, 200, 64, 128},  // sqrt(64/255) * 255 = 127.75
      {0, 0, 255, 0, 50, 128, 64},   // (128/255)^2 * 255 = 64.25
      {0, -50, 100, 0, 100, 0, 50},  // dark end lifted, light end from 90 on
      {0, -50, 100, 0, 100, 89, 212}, {0, -50, 100, 0, 100, 90, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gammaTable(c.brightness, c.contrast, c.highlight, c.shadow, c.gamma)[c.index],
              c.expected)
        << c.brightness << " " << c.contrast << " " << c.highlight << " " << c.shadow << " "
        << c.gamma << " at " << c.index;
  }
}

// Shadow meeting highlight leaves no stretch range (w = 0): a step, not a division by zero.
TEST(CreateGammaTable, EmptyStretchRangeGivesAStep) {
  // Here lo = 128 and hc = 127, so the stretch loop runs from 128 to 127 and writes nothing.
  const Table t = gammaTable(0, 0, 128, 128, 100);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(t[i], 0) << i;
  for (int i = 128; i < 256; ++i) EXPECT_EQ(t[i], 255) << i;
  // Shadow above highlight: the dark range (below 240) and the light range (from 20) overlap and
  // the light one, written second, wins.
  const Table crossed = gammaTable(0, 0, 20, 240, 100);
  // lo = 240 and 255 − hc = 20, so w is negative and no input falls in the stretch range.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(crossed[i], i < 20 ? 0 : 255) << i;
}

TEST(CreateGammaTable, MatchesTheStepByStepCurveOverASweep) {
  std::mt19937 gen(7);
  // These ranges keep the reference's int products small while still covering negative contrast,
  // levels past 255, gamma 0, and gammas on both sides of 1.0.
  for (int run = 0; run < 20000; ++run) {
    const int brightness = static_cast<int>(gen() % 601) - 300;
    const int contrast = static_cast<int>(gen() % 401) - 200;
    const int highlight = static_cast<int>(gen() % 301);
    const int shadow = static_cast<int>(gen() % 301);
    const int gamma = static_cast<int>(gen() % 1001);
    ASSERT_EQ(gammaTable(brightness, contrast, highlight, shadow, gamma),
              referenceGammaTable(brightness, contrast, highlight, shadow, gamma))
        << brightness << " " << contrast << " " << highlight << " " << shadow << " " << gamma;
  }
}

TEST(CreateGammaTable, ExtremeArgumentsStayInsideTheTable) {
  // Run under the sanitizers: wrapped products and far-out ranges must not index outside the
  // table or divide by zero. Any result is a table of 256 levels; its first entry is checked
  // against a second build so the call cannot be optimised away.
  for (int contrast : {-32768, -129, 127, 128, 32767}) {
    for (int level : {0, 255, 256, 65535}) {
      const Table a = gammaTable(-32768, contrast, level, level, 65535);
      const Table b = gammaTable(-32768, contrast, level, level, 65535);
      EXPECT_EQ(a, b);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Colour to grey

TEST(ColorToGray, AveragesTheThreeBytesInPlace) {
  // ColorToGray takes block, width, lines and bits; (10 + 20 + 31) / 3 = 20 and (0 + 0 + 2) / 3 =
  // 0, so the average truncates. Grey bytes are packed at the block start, and the fourth byte,
  // the first colour byte of the second pixel, keeps its 255.
  LineProcessor lp;
  Bytes block = {10, 20, 31, 255, 255, 255, 0, 0, 2};
  lp.ColorToGray(block, 3, 1, 24);
  EXPECT_EQ(block[0], 20);
  EXPECT_EQ(block[1], 255);
  EXPECT_EQ(block[2], 0);
  EXPECT_EQ(block[3], 255) << "bytes past the grey lines are left as they were";
}

// The vector form against the plain sum div 3 over many widths (tails of every length) and
// several lines (grey lines packed to the block start while later colour lines are unread).
TEST(ColorToGray, MatchesThePlainAverageForEveryWidth) {
  LineProcessor lp;
  for (std::uint32_t width = 1; width <= 80; ++width) {
    const std::uint32_t lines = 5;
    const Bytes colour = randomBytes(3 * width * lines, width);
    Bytes block = colour;
    // Grey line i is checked at byte i × width, its packed position, against the colour bytes kept
    // aside in colour.
    lp.ColorToGray(block, width, lines, 24);
    for (std::uint32_t i = 0; i < lines; ++i) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* px = &colour[3 * (i * width + x)];
        ASSERT_EQ(block[i * width + x], (px[0] + px[1] + px[2]) / 3)
            << width << " " << i << " " << x;
      }
    }
  }
}

// 48 bits means three 16-bit samples per pixel in native byte order, hence the memcpy in and out;
// each grey sample also takes two bytes.
TEST(ColorToGray, SixteenBitSamples) {
  LineProcessor lp;
  const std::uint16_t samples[] = {65535, 65535, 65534, 1, 2, 4};
  Bytes block(sizeof samples);
  std::memcpy(block.data(), samples, sizeof samples);
  lp.ColorToGray(block, 2, 1, 48);
  std::uint16_t grey[2];
  std::memcpy(grey, block.data(), sizeof grey);
  EXPECT_EQ(grey[0], 65534);  // 196604 div 3, no 16-bit overflow of the sum
  EXPECT_EQ(grey[1], 2);
}

TEST(ColorToGray, ClipsToTheWholeLinesOfTheBlock) {
  LineProcessor lp;
  // Two lines of two pixels need 12 bytes but the block has 8, so only the first line is
  // converted: its grey bytes go to positions 0 and 1 and the rest stays as it was.
  Bytes block = {30, 30, 30, 60, 60, 60, 90, 90};  // one line of two pixels and a partial one
  lp.ColorToGray(block, 2, 2, 24);
  EXPECT_EQ(block, (Bytes{30, 60, 30, 60, 60, 60, 90, 90}));
}

// ---------------------------------------------------------------------------------------------
// One-bit conversions

// clang-format off
constexpr std::uint8_t kDither[8][8] = {
    {127,  46, 154,  26, 134,  53, 161,  19},
    { 73, 208, 100, 188,  80, 215, 120, 181},
    {167,  32, 140,  66, 174,  39, 147,  59},
    {113, 194,  86, 228, 120, 201,  93, 221},
    {134,  53, 161,  19, 127,  46, 154,  26},
    { 80, 215, 120, 181,  73, 208, 100, 188},
    {174,  39, 147,  59, 167,  32, 140,  66},
    {120, 201,  93, 221, 113, 194,  86, 228},
};
// clang-format on

// Packed lines built pixel by pixel.
Bytes referencePack(const Bytes& grey, std::size_t width, std::size_t lines,
                    std::size_t bytesPerLine, bool halftone, int threshold, std::uint32_t offset) {
  // Bits run most significant first. A pixel sets its bit when it is above the threshold (lineart)
  // or below the matrix entry at row (offset + line) mod 8, column x mod 8 (halftone). Pixels past
  // bytesPerLine × 8 are dropped, and unused bits stay 0.
  Bytes out(lines * bytesPerLine, 0);
  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t x = 0; x < width && x / 8 < bytesPerLine; ++x) {
      const int v = grey[i * width + x];
      const bool set = halftone ? v < kDither[(offset + i) % 8][x % 8] : v > threshold;
      if (set) out[i * bytesPerLine + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return out;
}

// With threshold 128, the first eight pixels give 0, 1, 1, 0, 0, 1, 1, 0, since 128 itself is not
// above it; 200 and 201 set the top two bits of the second byte.
TEST(GrayToLineart, SetsBitsStrictlyAboveTheThreshold) {
  LineProcessor lp;
  Bytes block = {128, 129, 255, 0, 128, 129, 130, 127, 200, 201};  // 10 pixels
  lp.GrayToLineart(block, 2, 128, 10, 1);
  EXPECT_EQ(block[0], 0b01100110);
  EXPECT_EQ(block[1], 0b11000000) << "the last 6 bits of a 10-pixel line are 0";
}

// GrayToHalftone's third argument is the line offset: with 5, the first line uses matrix row 5 and
// the second row 6.
TEST(GrayToHalftone, LineOffsetPicksTheMatrixRow) {
  LineProcessor lp;
  Bytes block(8 * 2, 100);
  lp.GrayToHalftone(block, 1, 5, 8, 2);
  // Row 5: 80 215 120 181 73 208 100 188 -> 100 below 215, 120, 181, 208, 188 (not 100 itself).
  EXPECT_EQ(block[0], 0b01110101);
  // Row 6: 174 39 147 59 167 32 140 66
  EXPECT_EQ(block[1], 0b10101010);
}

// bytesPerLine is usually the packed length rounded up to four (width 10: 2 bytes, padded to 4),
// but every fifth run it is shorter than the line needs and trailing pixels are dropped. The grey
// buffer has 64 spare bytes, so the second check can show that nothing beyond lines × bytesPerLine
// is written.
TEST(OneBitConversions, MatchPixelByPixelPackingForManyShapes) {
  LineProcessor lp;
  std::mt19937 gen(3);
  for (int run = 0; run < 400; ++run) {
    const std::uint16_t width = static_cast<std::uint16_t>(1 + gen() % 300);
    const std::uint16_t lines = static_cast<std::uint16_t>(1 + gen() % 9);
    // Usually the padded packed length; sometimes shorter than the line needs.
    const std::uint32_t bytesPerLine =
        run % 5 == 0 ? 1 + gen() % ((width + 7) / 8) : ((width + 7) / 8 + 3) & ~3u;
    const std::uint8_t threshold = static_cast<std::uint8_t>(gen());
    const std::uint32_t offset = gen() % 1000;
    const Bytes grey = randomBytes(std::size_t{width} * lines + 64, static_cast<unsigned>(run));
    for (bool halftone : {false, true}) {
      Bytes block = grey;
      if (halftone) {
        lp.GrayToHalftone(block, bytesPerLine, offset, width, lines);
      } else {
        lp.GrayToLineart(block, bytesPerLine, threshold, width, lines);
      }
      const Bytes expected =
          referencePack(grey, width, lines, bytesPerLine, halftone, threshold, offset);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), block.begin()))
          << "width " << width << " lines " << lines << " bytes " << bytesPerLine
          << (halftone ? " halftone" : " lineart");
      ASSERT_TRUE(std::equal(block.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                             block.end(),
                             grey.begin() + static_cast<std::ptrdiff_t>(expected.size())))
          << "bytes after the packed lines are untouched";
    }
  }
}

TEST(OneBitConversions, PackedLinesLongerThanTheGreyLinesStayInTheBlock) {
  LineProcessor lp;
  Bytes block = {200, 0, 200, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};  // 4 grey lines of 1 pixel
  lp.GrayToLineart(block, 4, 128, 1, 4);  // only 2 packed lines of 4 bytes fit in 9 bytes
  EXPECT_EQ(block, (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0xEE}));
}

// All 64 pixels of 200 are above 128 and set every bit of the first byte, while 100 sets none, so
// a conversion after the releases still works.
TEST(LineProcessor, ReleaseKeepsTheOperationsUsable) {
  LineProcessor lp;
  Bytes block(64, 200);
  lp.GrayToLineart(block, 8, 128, 64, 1);
  lp.Release();
  lp.GrayToLineart({}, 0, 0, 0, 0);  // a second release is harmless
  Bytes again(64, 100);
  lp.GrayToLineart(again, 8, 128, 64, 1);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(block[0], 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Scaling

// One call over a whole image, every pixel computed with the bilinear formula as written.
Bytes referenceScale(const Bytes& src, std::uint32_t sw, std::uint32_t lines, std::uint32_t dw,
                     double xs, double ys, std::uint32_t p) {
  // Output line count: floor(lines × ys) when shrinking or keeping size, (lines − 2) × ys when
  // enlarging. 41 lines give 20 at 0.5 and 58 at 1.5.
  const std::uint64_t n = ys <= 1 ? static_cast<std::uint64_t>(lines * ys)
                                  : static_cast<std::uint64_t>(std::max(0.0, (lines - 2.0) * ys));
  Bytes out(n * dw * p);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Output line k samples source line k / ys, and its weight fy goes to the line below. That
    // line is clamped to the last source line, with fy forced to 0.
    const double sy = static_cast<double>(k) / ys - 0;
    const auto iy = static_cast<std::uint32_t>(sy);
    double fy = sy - iy;
    std::uint32_t below = iy + 1;
    if (below > lines - 1) {
      below = lines - 1;
      fy = 0;
    }
    const std::uint8_t* top = &src[std::size_t{iy} * sw * p];
    const std::uint8_t* bottom = &src[std::size_t{below} * sw * p];
    for (std::uint32_t x = 0; x < dw; ++x) {
      // Across, x / xs is clamped to the last column, where the right neighbour falls back to the
      // same column, so no read goes past the row.
      const double sx = std::min(x / xs, static_cast<double>(sw - 1));
      const auto ix = static_cast<std::uint32_t>(sx);
      const double fx = sx - ix;
      const std::uint32_t left = ix * p;
      const std::uint32_t right = ix == sw - 1 ? left : left + p;
      for (std::uint32_t b = 0; b < p; ++b) {
        // The four-way weighted sum is truncated, not rounded; on exact source positions fx and fy
        // are 0 and the pixel is copied.
        const double v = (1 - fx) * (1 - fy) * top[left + b] + (1 - fx) * fy * bottom[left + b] +
                         fx * (1 - fy) * top[right + b] + fx * fy * bottom[right + b];
        out[(k * dw + x) * p + b] = static_cast<std::uint8_t>(std::trunc(v));
      }
    }
  }
  return out;
}

// Streams `src` through one LineProcessor in blocks of the given sizes (cycled).
Bytes scaleInBlocks(LineProcessor& lp, const Bytes& src, std::uint32_t sw, std::uint32_t lines,
                    std::uint32_t dw, double xs, double ys, std::uint32_t bits,
                    const std::vector<std::uint32_t>& blocks,
                    std::vector<std::uint32_t>* counts = nullptr) {
  // p is bytes per pixel, at least 1. Block sizes cycle, so {3, 1, 40, 2} over 123 lines cuts 3,
  // 1, 40, 2, 3, 1, 40, 2, 3, 1, 27.
  const std::uint32_t p = std::max(bits / 8, 1u);
  Bytes out;
  std::uint32_t at = 0;
  for (std::size_t b = 0; at < lines; ++b) {
    const std::uint32_t n = std::min(blocks[b % blocks.size()], lines - at);
    // Room for three output lines per block line plus twelve more lines and 64 spare bytes.
    Bytes dst((std::size_t{n} + 4) * 3 * dw * p + 64);
    const std::uint32_t made =
        lp.ScaleLines(std::span(src).subspan(std::size_t{at} * sw * p, std::size_t{n} * sw * p), sw,
                      n, dst, dw, xs, ys, bits);
    if (counts) counts->push_back(made);
    // Only the lines the call reports as made are appended; the rest of dst is ignored.
    out.insert(out.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(made * dw * p));
    at += n;
  }
  return out;
}

struct ScaleCase {
  std::uint32_t sourceWidth, destinationWidth;
  double xScale, yScale;
  std::uint32_t bits;
};

const ScaleCase kScaleCases[] = {
    {2460, 1230, 0.5, 0.5, 24},                 // 600 -> 300 dpi colour
    {2460, 1230, 0.5, 0.5, 8},                  // grey
    {1230, 307, 0.25, 0.25, 24},                // 300 -> 75 dpi
    {1230, 410, 100.0 / 300, 100.0 / 300, 24},  // 300 -> 100 dpi
    {1230, 820, 200.0 / 300, 200.0 / 300, 24},  // 300 -> 200 dpi
    {2460, 1640, 400.0 / 600, 400.0 / 600, 8},  // 600 -> 400 dpi grey
    {2460, 2050, 500.0 / 600, 500.0 / 600, 24},
    {301, 225, 0.75, 0.75, 8},
    {2460, 307, 75.0 / 600, 75.0 / 600, 8},  // keeps up to 8 lines between blocks
    {100, 100, 1.0, 1.0, 24},
    {100, 150, 1.5, 1.5, 24},  // enlarging
    {64, 128, 2.0, 2.0, 8},
    {97, 50, 0.5, 0.75, 24},  // different factors across and along
};

// One block holding all 41 lines must give exactly the formula's output for every case.
TEST(ScaleLines, OneCallMatchesTheBilinearFormula) {
  for (const ScaleCase& c : kScaleCases) {
    const std::uint32_t p = c.bits / 8;
    const std::uint32_t lines = 41;
    const Bytes src = randomBytes(std::size_t{lines} * c.sourceWidth * p, c.sourceWidth);
    LineProcessor lp;
    const Bytes got = scaleInBlocks(lp, src, c.sourceWidth, lines, c.destinationWidth, c.xScale,
                                    c.yScale, c.bits, {lines});
    EXPECT_EQ(got,
              referenceScale(src, c.sourceWidth, lines, c.destinationWidth, c.xScale, c.yScale, p))
        << c.sourceWidth << " -> " << c.destinationWidth << " y " << c.yScale;
  }
}

// The output must not depend on how the scan is cut into blocks, including a short first block
// (what edge detection leaves) followed by full ones.
TEST(ScaleLines, BlockSizesDoNotChangeTheOutput) {
  const std::vector<std::vector<std::uint32_t>> cuts = {{1}, {7}, {40}, {13, 40}, {3, 1, 40, 2}};
  for (const ScaleCase& c : kScaleCases) {
    const std::uint32_t p = c.bits / 8;
    const std::uint32_t lines = 123;
    const Bytes src = randomBytes(std::size_t{lines} * c.sourceWidth * p, c.destinationWidth);
    const Bytes whole =
        referenceScale(src, c.sourceWidth, lines, c.destinationWidth, c.xScale, c.yScale, p);
    for (const auto& cut : cuts) {
      LineProcessor lp;
      EXPECT_EQ(scaleInBlocks(lp, src, c.sourceWidth, lines, c.destinationWidth, c.xScale, c.yScale,
                              c.bits, cut),
                whole)
          << c.sourceWidth << " -> " << c.destinationWidth << " y " << c.yScale << " blocks of "
          << cut[0];
    }
  }
}

TEST(ScaleLines, HalfScaleKeepsThePhaseAcrossBlocks) {
  LineProcessor lp;
  const std::uint32_t width = 4;
  Bytes src(width * 30);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i / width);
  std::vector<std::uint32_t> counts;
  const Bytes out = scaleInBlocks(lp, src, width, 30, 2, 0.5, 0.5, 8, {10}, &counts);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{5, 5, 5}));
  for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(out[2 * k], 2 * k) << "output line " << k;
}

// A single first line gives floor(1 × y) lines: 0 for every scale below 1 and 1 at 1.0, matching
// the reference's shrinking count.
TEST(ScaleLines, FirstSingleLineGivesTruncatedScaleLines) {
  for (double y : {0.25, 0.5, 0.99, 1.0}) {
    LineProcessor lp;
    Bytes line(8, 9);
    Bytes dst(64);
    EXPECT_EQ(lp.ScaleLines(line, 8, 1, dst, 8, y, y, 8), static_cast<std::uint32_t>(y)) << y;
  }
}

TEST(ScaleLines, ReleaseStartsANewImage) {
  const Bytes a = randomBytes(10 * 16, 1);
  const Bytes b = randomBytes(10 * 16, 2);
  LineProcessor lp;
  scaleInBlocks(lp, a, 16, 10, 12, 0.75, 0.75, 8, {10});
  // Empty spans with zero sizes and scales release the state; after that, the same geometry must
  // start afresh.
  lp.ScaleLines({}, 0, 0, {}, 0, 0, 0, 0);
  EXPECT_EQ(scaleInBlocks(lp, b, 16, 10, 12, 0.75, 0.75, 8, {10}),
            referenceScale(b, 16, 10, 12, 0.75, 0.75, 1));
}

// Without any release, a call with a different width, depth and scale also starts a new image.
TEST(ScaleLines, ANewGeometryStartsANewImage) {
  const Bytes a = randomBytes(10 * 16 * 3, 1);
  const Bytes b = randomBytes(10 * 8, 2);
  LineProcessor lp;
  scaleInBlocks(lp, a, 16, 10, 12, 0.75, 0.75, 24, {10});
  EXPECT_EQ(scaleInBlocks(lp, b, 8, 10, 4, 0.5, 0.5, 8, {10}),
            referenceScale(b, 8, 10, 4, 0.5, 0.5, 1));
}

// A destination too small for a block's lines gets what fits; the rest comes with the next call.
TEST(ScaleLines, LinesBeyondTheDestinationComeNextTime) {
  const std::uint32_t w = 10;
  const Bytes src = randomBytes(40 * w, 5);
  LineProcessor lp;
  Bytes out;
  for (std::uint32_t at = 0; at < 40; at += 10) {
    Bytes dst(3 * w);  // room for 3 of the 7 or 8 lines each block makes at 0.75
    const std::uint32_t made =
        lp.ScaleLines(std::span(src).subspan(at * w, 10 * w), w, 10, dst, w, 0.75, 0.75, 8);
    EXPECT_LE(made, 3u);
    out.insert(out.end(), dst.begin(), dst.begin() + made * w);
  }
  for (int drain = 0; drain < 20; ++drain) {
    Bytes dst(3 * w);
    const std::uint32_t made =
        lp.ScaleLines(std::span(src).subspan(0, 0), w, 0, dst, w, 0.75, 0.75, 8);
    out.insert(out.end(), dst.begin(), dst.begin() + made * w);
  }
  EXPECT_EQ(out, referenceScale(src, w, 40, w, 0.75, 0.75, 1));
}

// Zero, negative, NaN and infinite scales on either axis produce no lines.
TEST(ScaleLines, RefusesScalesThatAreNotPositiveAndFinite) {
  LineProcessor lp;
  Bytes src(16, 1), dst(64);
  for (double s : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(lp.ScaleLines(src, 4, 4, dst, 4, s, 1.0, 8), 0u);
    EXPECT_EQ(lp.ScaleLines(src, 4, 4, dst, 4, 1.0, s, 8), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Edge detection

// Colour block: `dark` lines of a dark mottled background, then lines of a uniform light level.
Bytes cardBlock(std::uint16_t width, std::uint16_t lines, std::uint16_t dark, std::uint8_t light) {
  // Dark bytes range over 20–59, below every threshold these tests use.
  Bytes b(std::size_t{width} * lines * 3);
  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t j = 0; j < std::size_t{width} * 3; ++j) {
      b[i * width * 3 + j] = i < dark ? static_cast<std::uint8_t>(20 + (j * 7) % 40) : light;
    }
  }
  return b;
}

TEST(DetectEdge, ColourFindsTheFirstLightLineFromTheTop) {
  const Bytes block = cardBlock(300, 40, 12, 200);
  // DetectEdge takes block, width, lines, depth, three thresholds and the search direction. From
  // the top, the result counts the lines from the first light line to the end: 12 dark lines of 40
  // give 28. Level 200 is above 150 on at least one channel even when the third threshold is 201,
  // so the line still qualifies; with 201 on all channels nothing does.
  EXPECT_EQ(DetectEdge(block, 300, 40, 24, 150, 150, 150, false), 28);
  EXPECT_EQ(DetectEdge(cardBlock(300, 40, 40, 200), 300, 40, 24, 150, 150, 150, false), 0);
  EXPECT_EQ(DetectEdge(block, 300, 40, 24, 150, 150, 201, false), 28) << "one channel suffices";
  EXPECT_EQ(DetectEdge(block, 300, 40, 24, 201, 201, 201, false), 0)
      << "light level below thresholds";
}

TEST(DetectEdge, ColourFromTheBottomNeedsAllThreeChannels) {
  Bytes block = cardBlock(300, 20, 20, 0);  // all dark
  auto light = [&](std::size_t line, int channel) {
    for (std::size_t x = 0; x < 300; ++x) block[(line * 300 + x) * 3 + channel] = 220;
  };
  light(15, 0);
  light(12, 1);
  light(9, 2);
  EXPECT_EQ(DetectEdge(block, 300, 20, 24, 150, 150, 150, true), 10);  // smallest noted (9) + 1
  Bytes two = cardBlock(300, 20, 20, 0);
  block.swap(two);
  light(15, 0);
  light(12, 1);
  EXPECT_EQ(DetectEdge(block, 300, 20, 24, 150, 150, 150, true), 0);
}

TEST(DetectEdge, DistinctLevelsDoNotQualify) {
  // A light line whose samples are all different levels: no single level occurs more than
  // minCount (5) times.
  const std::uint16_t width = 100;
  Bytes block(width * 3 * 2, 10);
  for (std::size_t x = 0; x < width; ++x) {
    for (int c = 0; c < 3; ++c) block[width * 3 + x * 3 + c] = static_cast<std::uint8_t>(150 + x);
  }
  EXPECT_EQ(DetectEdge(block, width, 2, 24, 140, 140, 140, false), 0);
}

TEST(DetectEdge, MinCountIsAStrictBound) {
  // width 1000: minCount 10; 10 samples at one level do not qualify, 11 do.
  for (int samples : {10, 11}) {
    Bytes block(1000, 0);
    std::fill_n(block.begin(), samples, 180);
    // An 8-bit grey block is judged by the middle threshold alone; 11 samples at 180, above 170,
    // qualify the single line and give 1.
    EXPECT_EQ(DetectEdge(block, 1000, 1, 8, 0, 170, 0, false), samples == 11 ? 1 : 0) << samples;
  }
}

TEST(DetectEdge, GreyAndOneBitSearchDirections) {
  const std::uint16_t width = 64;
  Bytes grey(width * 10, 0);
  for (std::size_t line : {3u, 6u}) std::fill_n(grey.begin() + line * width, width, 200);
  // For grey, the top search gives the last qualifying line + 1 and the bottom search the line
  // count minus the first qualifying line, both 7 here; with a threshold of 201, no line is above
  // it.
  EXPECT_EQ(DetectEdge(grey, width, 10, 8, 0, 128, 0, false), 7);  // last qualifying line 6, + 1
  EXPECT_EQ(DetectEdge(grey, width, 10, 8, 0, 128, 0, true), 7);   // first qualifying 3: 10 - 3
  EXPECT_EQ(DetectEdge(grey, width, 10, 8, 0, 201, 0, false), 0);

  Bytes bits(8 * 10, 0);  // 64 pixels per line, 8 bytes; minCount 5
  bits[4 * 8] = 0xFF;
  bits[7 * 8 + 3] = 0xF8;  // 5 set bits: not more than minCount
  EXPECT_EQ(DetectEdge(bits, width, 10, 1, 0, 0, 0, false), 5);
  EXPECT_EQ(DetectEdge(bits, width, 10, 1, 0, 0, 0, true), 6);
  bits[7 * 8 + 4] = 0x80;
  EXPECT_EQ(DetectEdge(bits, width, 10, 1, 0, 0, 0, false), 8);
}

TEST(DetectEdge, UnsupportedDepthOrShortBlockGivesNothingOutside) {
  // Depths 16 and 32 give 0 whatever the data.
  Bytes block(300, 255);
  EXPECT_EQ(DetectEdge(block, 10, 10, 16, 0, 0, 0, false), 0);
  EXPECT_EQ(DetectEdge(block, 10, 10, 32, 0, 0, 0, false), 0);
  // 10 lines of 100 grey pixels claimed, 3 present: only those are looked at.
  EXPECT_EQ(DetectEdge(block, 100, 10, 8, 0, 200, 0, false), 3);
}

}  // namespace
}  // namespace orvel::imaging
