// The sensor and front end against the driver's calibration: the targets of its gain and offset
// searches are reachable, shading with black and white references gives the levels the model
// documents for a card's colours, and the empty paper path stays below the top-edge thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

constexpr uint32_t kHalfStepsPerInch = 600;

// The lines of a plain scan, planar: line x (channel x pixels + pixel).
std::vector<uint8_t> rawScan(Usb& usb, const ScanProgram& p) {
  EXPECT_TRUE(programScan(usb, p));
  EXPECT_TRUE(startScan(usb));
  const std::size_t lineBytes = static_cast<std::size_t>(p.pixels) * channelsOf(p);
  std::vector<uint8_t> data;
  EXPECT_EQ(usb.readImage(p.lines * lineBytes, data), usb::Status::Ok);
  EXPECT_TRUE(stopScan(usb));
  return data;
}

// Per-sample means over the lines of a plain scan, planar: [channel x pixels + pixel].
std::vector<double> meanScan(Usb& usb, const ScanProgram& p) {
  const std::vector<uint8_t> data = rawScan(usb, p);
  const std::size_t lineBytes = static_cast<std::size_t>(p.pixels) * channelsOf(p);
  std::vector<double> mean(lineBytes, 0.0);
  for (std::size_t i = 0; i < data.size(); ++i) mean[i % lineBytes] += data[i];
  for (double& m : mean) m /= p.lines;
  return mean;
}

ScanProgram stillScan(int resolution, int32_t pixelStart, int32_t pixels, uint32_t lines,
                      bool lamp) {
  ScanProgram p = plainScan(lines);
  p.resolution = resolution;
  p.pixelStart = pixelStart;
  p.pixels = pixels;
  p.motor = false;
  p.lamp = lamp;
  return p;
}

class VirtualScannerPhotometry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A calibration sheet as wide as the bed, 3 in long, drawn 1.5 in in.
    ASSERT_TRUE(folder->insertCard("sheet", CardImage::filled(1230, 900, 300, 255, 255, 255)));
    ASSERT_TRUE(motorMove(usb, true, 3 * kHalfStepsPerInch / 2));
  }
  void ejectAndFeed(const CardImage& card) {
    ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));
    ASSERT_FALSE(folder->state().cardInside);
    ASSERT_TRUE(folder->insertCard("card", card));
    ASSERT_TRUE(motorMove(usb, true, 3 * kHalfStepsPerInch / 2));
  }
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  std::unique_ptr<usb::Device> device = bus->open(0);
  Usb usb{*device};
};

TEST_F(VirtualScannerPhotometry, GainSearchReachesItsWhiteTargetFromTheOpticallyBlackPixels) {
  ScanProgram p = stillScan(600, 0, 2464, 100, true);
  p.gain = 170;
  p.offset = 170;
  const auto lampOn = meanScan(usb, p);
  p.lamp = false;
  const auto lampOff = meanScan(usb, p);
  // Pixels 10-49 are masked: the lamp does not reach them.
  double black = 255;
  for (int c = 0; c < 3; ++c) {
    for (int i = 10; i < 50; ++i) {
      EXPECT_NEAR(lampOn[c * 2464 + i], lampOff[c * 2464 + i], 1.0) << "pixel " << i;
      black = std::min(black, lampOn[c * 2464 + i]);
    }
  }
  auto white = [&](const std::vector<double>& m) {
    double e = 0;
    for (int c = 0; c < 3; ++c)
      for (int i = 28; i < 2464; ++i) e = std::max(e, m[c * 2464 + i]);
    return e;
  };
  const double e = white(lampOn);
  ASSERT_LT(e, 250.0) << "white clips at the start gain";
  const double h = 208.0 / (283 - 170) * 217 / (e - black);
  const auto code = static_cast<uint8_t>(283 - 208 / h);
  p.lamp = true;
  p.gain = code;
  const auto calibrated = meanScan(usb, p);
  double d = 255;
  for (int c = 0; c < 3; ++c)
    for (int i = 10; i < 50; ++i) d = std::min(d, calibrated[c * 2464 + i]);
  EXPECT_NEAR(white(calibrated) - d, 217.0, 6.0);
}

TEST_F(VirtualScannerPhotometry, OffsetSearchConvergesOnABlackLevelOfOneToThree) {
  ScanProgram p = stillScan(600, 28, 2464, 10, false);
  p.gain = 204;
  int hi = 255;
  int lo = 0;
  int offset = (hi - lo) / 2;
  int passes = 0;
  int m = -1;
  for (; passes < 19; ++passes) {
    p.offset = static_cast<uint8_t>(offset);
    const auto mean = meanScan(usb, p);
    m = 255;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 2460; ++i) m = std::min(m, static_cast<int>(mean[c * 2464 + i]));
    if (m >= 1 && m <= 3) break;
    (m > 3 ? hi : lo) = offset;
    offset = (hi + lo) / 2;
  }
  EXPECT_LT(passes, 19);
  EXPECT_GE(m, 1);
  EXPECT_LE(m, 3);
}

TEST_F(VirtualScannerPhotometry, ShadedCardLevelsFollowTheSensorResponse) {
  const ScanProgram dark = stillScan(300, 480, 1230, 20, false);
  const ScanProgram lit = stillScan(300, 480, 1230, 20, true);
  const auto black = meanScan(usb, dark);
  const auto white = meanScan(usb, lit);
  const std::array<std::array<uint8_t, 3>, 10> patches = {{{0, 0, 0},
                                                           {255, 255, 255},
                                                           {128, 128, 128},
                                                           {200, 50, 30},
                                                           {30, 200, 60},
                                                           {40, 70, 220},
                                                           {90, 90, 90},
                                                           {180, 180, 180},
                                                           {250, 240, 10},
                                                           {12, 24, 36}}};
  CardImage card = CardImage::filled(1230, 900, 300, 0, 0, 0);
  for (int32_t y = 0; y < card.height; ++y)
    for (int32_t x = 0; x < card.width; ++x)
      for (int c = 0; c < 3; ++c) card.pixel(x, y)[c] = patches[x / 123][c];
  ejectAndFeed(card);
  const auto scan = meanScan(usb, lit);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      int n = 0;
      for (int i = static_cast<int>(k) * 123 + 30; i < static_cast<int>(k + 1) * 123 - 30;
           ++i, ++n) {
        const std::size_t at = static_cast<std::size_t>(c) * 1230 + i;
        sum += 250.0 * (scan[at] - black[at]) / (white[at] - black[at]);
      }
      EXPECT_NEAR(sum / n, shadedLevel(c, patches[k][c]), 3.0) << "patch " << k << " channel " << c;
    }
  }
}

TEST_F(VirtualScannerPhotometry, EmptyPathStaysBelowTheBackgroundThresholdsACardDoesNot) {
  ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));
  // The background measure: 300 dpi from pixel 0, the mean of pixels 821-1641 per channel.
  const auto background = meanScan(usb, stillScan(300, 0, 2464, 20, true));
  std::array<int, 3> threshold{};
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (int i = 821; i < 1641; ++i) sum += background[c * 2464 + i];
    threshold[c] = static_cast<int>(sum / 820);
  }
  // A line qualifies when one level at or above the threshold occurs in more than
  // max(5, width / 100) samples of a channel.
  auto qualifies = [&](const std::vector<uint8_t>& planes, int32_t pixels) {
    for (int c = 0; c < 3; ++c) {
      std::array<int, 256> histogram{};
      for (int32_t i = 0; i < pixels; ++i) ++histogram[planes[c * pixels + i]];
      for (int level = threshold[c]; level < 256; ++level)
        if (histogram[level] > std::max(5, pixels / 100)) return true;
    }
    return false;
  };
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(1000, 300, 300, 170, 160, 150)));
  ScanProgram page;
  const std::size_t lineBytes = 3 * static_cast<std::size_t>(page.pixels);
  ASSERT_TRUE(programScan(usb, page));
  ASSERT_TRUE(startScan(usb));
  std::vector<uint8_t> data;
  ASSERT_EQ(usb.readImage(300 * lineBytes, data), usb::Status::Ok);
  for (int line = 0; line < 300; ++line) {
    const std::vector<uint8_t> planes(data.begin() + line * lineBytes,
                                      data.begin() + (line + 1) * lineBytes);
    // The card reaches the image line after 0.71 in, 213 lines.
    EXPECT_EQ(qualifies(planes, page.pixels), line >= 213) << "line " << line;
  }
}

// The chip shades every sample with the dark and gain pairs of its colour's block and passes it
// through the colour's gamma table when 0xBE turns it on: halving red's gain, raising green's
// dark by 16 levels and inverting blue's table show in the output.
TEST_F(VirtualScannerPhotometry, HardwareShadingAndGammaActOnTheSamples) {
  const ScanProgram p = stillScan(600, 336, 2464, 20, true);
  const std::size_t lineBytes = 3 * static_cast<std::size_t>(p.pixels);
  const auto scanMeans = [&](bool altered) {
    EXPECT_TRUE(programScan(usb, p));
    if (altered) {
      std::vector<uint8_t> red(8, 0), green(8, 0), gamma;
      for (int i = 0; i < 10500; ++i) {
        red.insert(red.end(), {0x00, 0x00, 0x00, 0x20});
        green.insert(green.end(), {0x00, 0x10, 0x00, 0x40});
      }
      for (int k = 0; k < 256; ++k) {
        const int out = std::max(0, 255 - (k + 1)) << 8;
        gamma.insert(gamma.end(), {static_cast<uint8_t>(out), static_cast<uint8_t>(out >> 8)});
      }
      EXPECT_TRUE(usb.writeMemory(0x10000000 + 8192u * 10, red));
      EXPECT_TRUE(usb.writeMemory(0x10000000 + 8192u * 16, green));
      EXPECT_TRUE(usb.writeMemory(0x01000400, gamma));
      EXPECT_TRUE(usb.writeRegister(0xBE, 0x04));
    }
    EXPECT_TRUE(startScan(usb));
    std::vector<uint8_t> data;
    EXPECT_EQ(usb.readImage(p.lines * lineBytes, data), usb::Status::Ok);
    EXPECT_TRUE(stopScan(usb));
    std::array<double, 3> mean{};
    std::size_t n = 0;
    for (std::size_t line = 0; line < p.lines; ++line)
      for (int32_t x = 800; x < 2000; ++x, ++n)
        for (int c = 0; c < 3; ++c) mean[c] += data[line * lineBytes + c * p.pixels + x];
    for (double& m : mean) m /= static_cast<double>(n);
    return mean;
  };
  const auto plain = scanMeans(false);
  const auto altered = scanMeans(true);
  ASSERT_GT(plain[1], 100.0) << "the sheet is not under the sensor";
  EXPECT_NEAR(altered[0], plain[0] / 2, 0.6);
  EXPECT_NEAR(altered[1], plain[1] - 16, 0.3);
  EXPECT_NEAR(altered[2], 255 - plain[2], 0.3);
}

// What a real sensor and front end add: dark current growing with the exposure, a lamp whose
// colours are not balanced, a gain law slightly off the nominal 208 / (283 - c), and noise that
// moves a whole line together.
TEST_F(VirtualScannerPhotometry, DarkCurrentColourBalanceGainLawAndLineNoise) {
  // Green, red and blue means over the middle of the bed and green's mean per line.
  struct Result {
    std::array<double, 3> mean{};
    std::vector<double> greenLines;
  };
  // Exposures: the 600-dpi ones (2624, 2624, 1499 ticks) times `scale`.
  const auto scan = [&](uint8_t gain, bool lamp, double scale = 1.0) {
    ScanProgram p = stillScan(600, 336, 2464, 100, lamp);
    p.gain = gain;
    p.offset = 170;
    EXPECT_TRUE(programScan(usb, p));
    const uint32_t nominal[3] = {2624, 2624, 1499};
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(usb.write24(0x8A + 3 * c, static_cast<uint32_t>(nominal[c] * scale)));
    EXPECT_TRUE(startScan(usb));
    const std::size_t lineBytes = 3 * static_cast<std::size_t>(p.pixels);
    std::vector<uint8_t> data;
    EXPECT_EQ(usb.readImage(p.lines * lineBytes, data), usb::Status::Ok);
    EXPECT_TRUE(stopScan(usb));
    Result r;
    for (std::size_t line = 0; line < p.lines; ++line) {
      double green = 0;
      for (int c = 0; c < 3; ++c)
        for (int32_t x = 100; x < 2300; ++x) {
          r.mean[c] += data[line * lineBytes + c * p.pixels + x];
          if (c == 1) green += data[line * lineBytes + c * p.pixels + x];
        }
      r.greenLines.push_back(green / 2200);
    }
    for (double& m : r.mean) m /= 2200.0 * p.lines;
    return r;
  };
  // Dark current: half the exposure, half a level less before the gain of 206 / 84.
  const Result darkLong = scan(200, false);
  const Result darkShort = scan(200, false, 0.5);
  EXPECT_NEAR(darkLong.mean[1] - darkShort.mean[1], 0.5 * 206.0 / 84.0, 0.15);
  // Colour balance at the nominal exposures and equal gains: 1.00, 0.95, 1.04 at the lamp's LEDs;
  // along the light guide the colours lose 2, 3 and 4.5 % by the bed's far end, on average over
  // these pixels (u = 200 to 4600) the share of the guide that lies between them and the LEDs.
  const double guide = (4920.0 - 2 * 1200) / 4920;
  const auto balance = [&](double atLeds, double loss) {
    return atLeds * (1 - loss * guide) / (1 - 0.02 * guide);
  };
  const Result dark150 = scan(150, false);
  const Result light150 = scan(150, true);
  const double red = light150.mean[0] - dark150.mean[0];
  EXPECT_NEAR((light150.mean[1] - dark150.mean[1]) / red, balance(0.95, 0.03), 0.012);
  EXPECT_NEAR((light150.mean[2] - dark150.mean[2]) / red, balance(1.04, 0.045), 0.012);
  // Gain law: codes 200 and 100 differ by (284 - 100) / (284 - 200), not the nominal 183 / 83.
  const Result light200 = scan(200, true);
  const Result dark100 = scan(100, false);
  const Result light100 = scan(100, true);
  const double ratio =
      (light200.mean[1] - scan(200, false).mean[1]) / (light100.mean[1] - dark100.mean[1]);
  EXPECT_NEAR(ratio, 184.0 / 84.0, 0.005);
  EXPECT_GT(std::abs(ratio - 183.0 / 83.0), 0.008) << "the nominal gain law";
  // Line noise: the mean of a line of 2200 samples moves by a good part of a level.
  double sum = 0, squares = 0;
  for (const double m : darkLong.greenLines) {
    sum += m;
    squares += m * m;
  }
  const double n = static_cast<double>(darkLong.greenLines.size());
  EXPECT_GT(std::sqrt(squares / n - (sum / n) * (sum / n)), 0.15);
}

// The optics blur a card's edge: the pixel either side of it takes a tenth of its neighbour.
TEST_F(VirtualScannerPhotometry, ACardsEdgeIsBlurredOverOnePixelEitherSide) {
  ejectAndFeed(CardImage::filled(600, 900, 600, 255, 255, 255));  // 1 in: u = 3720 to 4920
  const auto m = meanScan(usb, stillScan(600, 336, 2464, 40, true));
  constexpr int kFirst = 3720 / 2;  // pixel i sits at u = 2i
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const double* p = m.data() + c * 2464;
    const double path = p[kFirst - 3];
    const double card = p[kFirst + 2];
    ASSERT_GT(card - path, 100.0);
    EXPECT_NEAR((p[kFirst - 1] - path) / (card - path), 0.1, 0.04);
    EXPECT_NEAR((p[kFirst] - path) / (card - path), 0.9, 0.04);
    EXPECT_NEAR((p[kFirst - 2] - path) / (card - path), 0.0, 0.04);
    EXPECT_NEAR((p[kFirst + 1] - path) / (card - path), 1.0, 0.04);
  }
}

// The sensor's segments (416 photosites, joins at u = -512 + 832 k) each have their own gain per
// colour: the red to green ratio of the white sheet, free of the lamp's fall-off, steps at the
// joins and not between them.
TEST_F(VirtualScannerPhotometry, TheResponseStepsAtTheSensorSegmentJoins) {
  const auto m = meanScan(usb, stillScan(600, 336, 2464, 50, true));  // pixel i at u = 2i
  const auto step = [&](int at) {
    double before = 0, after = 0;
    for (int i = 1; i <= 64; ++i) {
      before += m[at - i] / m[2464 + at - i];
      after += m[at + i - 1] / m[2464 + at + i - 1];
    }
    return std::abs(after / before - 1.0);
  };
  double atJoins = 0, between = 0;
  for (int k = 1; k <= 5; ++k) {
    const int join = (-512 + 832 * k) / 2;
    atJoins = std::max(atJoins, step(join));
    between = std::max(between, step(join + 208));
  }
  EXPECT_GT(atJoins, 0.008);
  EXPECT_LT(between, 0.006);
  EXPECT_GT(atJoins, 1.5 * between);
}

// Read and shot noise: a sample's spread from line to line (the line's common shift taken out)
// grows with the light on the photosite and with the front end's gain.
TEST_F(VirtualScannerPhotometry, NoiseGrowsWithTheSignalAndTheGain) {
  constexpr int32_t kFirst = 100;
  constexpr int32_t kEnd = 2300;
  // The green samples' standard deviation over 100 lines, averaged over the middle of the bed.
  const auto spread = [&](uint8_t gain, bool lamp) {
    ScanProgram p = stillScan(600, 336, 2464, 100, lamp);
    p.gain = gain;
    p.offset = 140;
    const std::vector<uint8_t> data = rawScan(usb, p);
    const std::size_t lineBytes = 3 * static_cast<std::size_t>(p.pixels);
    std::vector<double> sum(kEnd, 0.0), squares(kEnd, 0.0);
    for (std::size_t line = 0; line < p.lines; ++line) {
      const uint8_t* green = data.data() + line * lineBytes + p.pixels;
      double shift = 0;
      for (int32_t x = kFirst; x < kEnd; ++x) shift += green[x];
      shift /= kEnd - kFirst;
      for (int32_t x = kFirst; x < kEnd; ++x) {
        sum[x] += green[x] - shift;
        squares[x] += (green[x] - shift) * (green[x] - shift);
      }
    }
    double variance = 0;
    for (int32_t x = kFirst; x < kEnd; ++x) {
      const double mean = sum[x] / p.lines;
      variance += squares[x] / p.lines - mean * mean;
    }
    return std::sqrt(variance / (kEnd - kFirst));
  };
  const double dark150 = spread(150, false);
  const double white150 = spread(150, true);
  const double white200 = spread(200, true);
  std::printf("noise (levels): dark %.2f, white %.2f at gain code 150; white %.2f at 200\n",
              dark150, white150, white200);
  // Shot noise: the white sheet's signal is some 20 times the dark signal.
  EXPECT_GT(white150, 1.5 * dark150);
  // The gain: 206 / (284 - 200) over 206 / (284 - 150) is 1.6; the cut to whole levels adds a
  // little noise of its own at both gains.
  EXPECT_GT(white200 / white150, 1.4);
  EXPECT_LT(white200 / white150, 1.7);
}

// The lamp's colours weaken along its light guide by different shares, so the balance of blue to
// red drifts smoothly across the bed. Within each of the sensor's segments (416 photosites, joins
// at u = -512 + 832 k) the optics' fall-off and the segment's own gain cancel in the ratio; what is
// left is the lamp.
TEST_F(VirtualScannerPhotometry, TheLampsColoursDriftApartAcrossTheBed) {
  const auto m = meanScan(usb, stillScan(600, 336, 2464, 50, true));  // pixel i at u = 2i
  const auto ratio = [&](int from, int to) {
    double blue = 0, red = 0;
    for (int i = from; i < to; ++i) {
      blue += m[2 * 2464 + i];
      red += m[i];
    }
    return blue / red;
  };
  double drift = 0;
  for (int k = 1; k <= 5; ++k) {
    const int first = (-512 + 832 * k) / 2;
    const int half = 416 / 2;
    drift += ratio(first + half, first + 2 * half) / ratio(first, first + half) - 1.0;
  }
  // Five half-segment steps cover 2080 of the bed's 4920 units.
  EXPECT_GT(drift, 0.005) << "blue gains on red toward the border";
  EXPECT_LT(drift, 0.03);
}

// A few photosites are dead (a fraction of the light response) or hot (much more dark current),
// at positions the seed gives: the same seed gives the same photosites and the same samples,
// another seed other photosites.
TEST(VirtualScannerDefects, AFewDeadAndHotPhotositesSitWhereTheSeedPutsThem) {
  struct Found {
    std::vector<int> dead, hot;
    std::vector<uint8_t> darkLines;
    double hotRatio = 0;  // the hot pixels' excess at half the exposure over the full one
  };
  // The whole bed at 600 dpi: pixel i at u = 2i, all of it under the sheet.
  static constexpr int32_t kPixels = 4920 / 2;
  const auto find = [](uint32_t seed) {
    ScannerFolder folder({.seed = seed});
    auto bus = folder->bus();
    auto device = bus->open(0);
    Usb usb{*device};
    Found f;
    EXPECT_TRUE(folder->insertCard("sheet", CardImage::filled(1230, 900, 300, 255, 255, 255)));
    EXPECT_TRUE(motorMove(usb, true, 3 * kHalfStepsPerInch / 2));
    const auto program = [](bool lamp) {
      ScanProgram p = stillScan(600, 336, kPixels, 40, lamp);
      p.offset = 128;
      return p;
    };
    f.darkLines = rawScan(usb, program(false));
    std::vector<double> dark(kPixels, 0.0);
    for (std::size_t i = 0; i < f.darkLines.size(); ++i)
      if (i / kPixels % 3 == 1) dark[i % kPixels] += f.darkLines[i] / 40.0;
    const auto white = meanScan(usb, program(true));
    // Against the median of its neighbours on either side.
    const auto local = [](const std::vector<double>& v, int i) {
      std::vector<double> around;
      for (int k = std::max(0, i - 8); k < std::min<int>(kPixels, i + 9); ++k)
        if (k != i) around.push_back(v[k]);
      std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
      return around[around.size() / 2];
    };
    std::vector<double> light(kPixels);
    for (int i = 0; i < kPixels; ++i) light[i] = white[kPixels + i] - dark[i];
    for (int i = 0; i < kPixels; ++i) {
      if (dark[i] > local(dark, i) + 5) f.hot.push_back(i);
      if (light[i] < 0.8 * local(light, i)) f.dead.push_back(i);
    }
    // Dark current: half the exposure, half the hot photosites' excess.
    ScanProgram half = program(false);
    EXPECT_TRUE(programScan(usb, half));
    EXPECT_TRUE(usb.write24(0x8D, 2624 / 2));
    EXPECT_TRUE(startScan(usb));
    std::vector<uint8_t> data;
    EXPECT_EQ(usb.readImage(40u * 3 * kPixels, data), usb::Status::Ok);
    EXPECT_TRUE(stopScan(usb));
    double full = 0, halved = 0;
    for (const int i : f.hot) {
      double sum = 0;
      for (int line = 0; line < 40; ++line) sum += data[(line * 3 + 1) * kPixels + i];
      halved += sum / 40 - local(dark, i);
      full += dark[i] - local(dark, i);
    }
    f.hotRatio = full > 0 ? halved / full : 0;
    return f;
  };
  const Found one = find(1);
  const Found again = find(1);
  const Found other = find(2);
  for (const Found* f : {&one, &other}) {
    EXPECT_GE(f->dead.size(), 2u);
    EXPECT_LE(f->dead.size(), 4u);
    EXPECT_GE(f->hot.size(), 2u);
    EXPECT_LE(f->hot.size(), 4u);
    EXPECT_NEAR(f->hotRatio, 0.5, 0.15) << "a hot photosite's excess is dark current";
  }
  EXPECT_EQ(again.dead, one.dead);
  EXPECT_EQ(again.hot, one.hot);
  EXPECT_EQ(again.darkLines, one.darkLines) << "the noise is the seed's";
  EXPECT_NE(other.dead, one.dead);
  EXPECT_NE(other.hot, one.hot);
  EXPECT_NE(other.darkLines, one.darkLines);
}

}  // namespace
}  // namespace orvel::vscan::test
