// The older chip scanning a card: geometry at 300 and 600 dpi on every product, wrong register
// values giving wrong images, one-channel reads, the hardware shading, the paper sensor and the
// page end, each programmed with the literal values of older_test_support.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "older_test_support.h"

namespace orvel::vscan::test::older {
namespace {

struct OlderSession {
  explicit OlderSession(uint16_t product)
      : folder(ScannerSettings{product, 0, 1}),
        bus(folder->bus()),
        device(bus->open(0)),
        usb(*device) {}
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> device;
  OlderUsb usb;
};

constexpr int kCardDpi = 600;
constexpr int kCardWidth = 1200;  // 2 in
constexpr int kCardHeight = 600;  // 1 in

OlderScan scanOf(uint16_t product, int resolution, int width = 410) {
  OlderScan scan;
  scan.product = product;
  scan.resolution = resolution;
  scan.width = width;
  return scan;
}

// Lines from the start of a scan until the card's first row reaches the image line.
int leadLines(int resolution) { return resolution * 74 / 100; }

// Columns of a line's green plane brighter than halfway between the empty path and the card.
std::pair<int, int> brightSpan(const std::vector<uint8_t>& line, int pixels, int channels) {
  const uint8_t* green = line.data() + (channels == 3 ? pixels : 0);
  const auto [lo, hi] = std::minmax_element(green, green + pixels);
  const int threshold = (*lo + *hi) / 2;
  int first = -1;
  int last = -1;
  for (int i = 0; i < pixels; ++i) {
    if (green[i] > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

// A white 2 x 1 in card scanned as `scan` says: the lines from the start until half an inch of
// card has passed, and what the model made of the programming.
struct CardScan {
  std::vector<std::vector<uint8_t>> lines;
  std::string readoutFault;
  std::string protocolError;
};

CardScan scanWhiteCard(const OlderScan& scan) {
  OlderSession s(scan.product);
  CardScan r;
  if (!s.folder->insertCard("card",
                            CardImage::filled(kCardWidth, kCardHeight, kCardDpi, 255, 255, 255)) ||
      !olderOpen(s.usb, scan.product) || !olderStart(s.usb, scan)) {
    r.protocolError = "could not program the scan";
    return r;
  }
  r.readoutFault = s.folder->state().readoutFault;
  r.lines = olderLines(s.usb, scan, leadLines(scan.resolution) + scan.resolution / 2);
  r.protocolError = s.folder->state().protocolError;
  return r;
}

// The bright columns a quarter inch into the card.
std::pair<int, int> cardSpan(const CardScan& r, const OlderScan& scan) {
  const std::size_t line =
      static_cast<std::size_t>(leadLines(scan.resolution) + scan.resolution / 4);
  if (r.lines.size() <= line) return {-2, -2};
  return brightSpan(r.lines[line], olderPixels(scan), olderChannels(scan));
}

struct GeometryCase {
  uint16_t product;
  int resolution;
  int width;  // window width, 1/100 in, from the bed's left edge
};

class OlderGeometry : public ::testing::TestWithParam<GeometryCase> {};

// A 2 in card against the border lies in the last 2 in of a window that ends at the border, at
// both resolutions and on every product (each with its own pixel start).
TEST_P(OlderGeometry, CardLiesAgainstTheBorderEdge) {
  const GeometryCase g = GetParam();
  const OlderScan scan = scanOf(g.product, g.resolution, g.width);
  const CardScan r = scanWhiteCard(scan);
  EXPECT_EQ(r.readoutFault, "");
  EXPECT_EQ(r.protocolError, "");
  const int pixels = olderPixels(scan);
  const auto [first, last] = cardSpan(r, scan);
  EXPECT_NEAR(first, pixels - kCardWidth * g.resolution / kCardDpi, 1);
  EXPECT_EQ(last, pixels - 1);
  // Before the card reaches the image line the path is empty: no column stands out.
  const std::size_t before = static_cast<std::size_t>(leadLines(g.resolution) - 10);
  ASSERT_GT(r.lines.size(), before);
  const uint8_t* green = r.lines[before].data() + pixels;
  EXPECT_LT(*std::max_element(green, green + pixels), 60);
}

INSTANTIATE_TEST_SUITE_P(
    Products, OlderGeometry,
    ::testing::Values(GeometryCase{0x0601, 600, 410}, GeometryCase{0x0601, 300, 410},
                      GeometryCase{0x0603, 600, 300}, GeometryCase{0x0603, 300, 410},
                      GeometryCase{0x0605, 600, 410}, GeometryCase{0x0605, 300, 300},
                      GeometryCase{0x0607, 600, 410}, GeometryCase{0x0607, 300, 410}));

struct WrongCase {
  const char* what;
  uint16_t product;
  int resolution;
  RegisterList patch;
  const char* fault;  // the model's reason, empty when the image is merely misplaced
};

class OlderWrongValue : public ::testing::TestWithParam<WrongCase> {};

// One wrong value in the programming, as a driver table with a mistake would write it, and the
// card is no longer where it belongs in the image.
TEST_P(OlderWrongValue, GivesAWrongImage) {
  const WrongCase w = GetParam();
  OlderScan scan = scanOf(w.product, w.resolution);
  scan.patch = w.patch;
  const CardScan r = scanWhiteCard(scan);
  EXPECT_EQ(r.readoutFault, w.fault);
  const int pixels = olderPixels(scan);
  const auto [first, last] = cardSpan(r, scan);
  const int expected = pixels - kCardWidth * w.resolution / kCardDpi;
  EXPECT_TRUE(std::abs(first - expected) > 1 || last != pixels - 1) << first << " " << last;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, OlderWrongValue,
    ::testing::Values(
        WrongCase{"timing set value", 0x0601, 600, {{0x58, 0x1B}}, "no sensor timing set"},
        WrongCase{"pixel offset", 0x0603, 300, {{0x34, 0x21}}, "pixel offset"},
        WrongCase{"sensor mode", 0x0605, 300, {{0x6C, 0x71}}, "sensor mode"},
        WrongCase{"1200-dpi resolution", 0x0601, 600, {{0x2C, 0x04}, {0x2D, 0xB0}}, "resolution"},
        WrongCase{"0x0607 sample timing left out",
                  0x0607,
                  600,
                  {{0x16, 0x81}, {0x17, 0x01}},
                  "no sensor timing set"},
        WrongCase{"window start 8 pixels late", 0x0601, 600, {{0x30, 0x00}, {0x31, 0xBB}}, ""}),
    [](const ::testing::TestParamInfo<WrongCase>& param) {
      std::string name = param.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Grey scans read one colour on 0x0605 and 0x0607 only.
TEST(OlderScan, OneChannelOnThePageSensorProductsOnly) {
  for (const uint16_t product : {0x0601, 0x0605}) {
    SCOPED_TRACE(product);
    OlderScan scan = scanOf(product, 600);
    scan.colour = false;
    const CardScan r = scanWhiteCard(scan);
    EXPECT_EQ(r.readoutFault, product == 0x0605 ? "" : "one channel");
    ASSERT_FALSE(r.lines.empty());
    const int pixels = olderPixels(scan);
    ASSERT_EQ(r.lines[0].size(), static_cast<std::size_t>(pixels));
    if (product == 0x0605) {
      EXPECT_EQ(cardSpan(r, scan), std::pair(pixels - kCardWidth, pixels - 1));
    }
  }
}

// Mean green level of the card's columns a quarter inch into the card (the last 200 pixels).
double cardLevel(const CardScan& r, const OlderScan& scan) {
  const std::size_t line =
      static_cast<std::size_t>(leadLines(scan.resolution) + scan.resolution / 4);
  if (r.lines.size() <= line) return -1;
  const int pixels = olderPixels(scan);
  const uint8_t* green = r.lines[line].data() + pixels;
  return std::accumulate(green + pixels - 200, green + pixels, 0.0) / 200;
}

// The lamp (0x03 bit 4), the motor (0x02 bit 4) and the lamp current (0x6C bits 2-3) as the
// image shows them.
TEST(OlderScan, LampMotorAndLampCurrent) {
  const OlderScan plain = scanOf(0x0603, 600);
  const double lit = cardLevel(scanWhiteCard(plain), plain);
  EXPECT_GT(lit, 150);
  struct Case {
    const char* what;
    RegisterList patch;
    double low, high;  // of the lit level
  };
  for (const Case& c :
       {Case{"lamp off", {{0x03, 0x8F}}, 0.0, 0.1},
        Case{"motor off: the card never reaches the line", {{0x02, 0x48}}, 0.0, 0.1},
        Case{"lamp current 0", {{0x6C, 0x61}}, 0.45, 0.65},
        Case{"lamp current 2", {{0x6C, 0x69}}, 0.75, 0.95}}) {
    SCOPED_TRACE(c.what);
    OlderScan scan = plain;
    scan.patch = c.patch;
    const CardScan r = scanWhiteCard(scan);
    EXPECT_EQ(r.readoutFault, "");
    EXPECT_GE(cardLevel(r, scan), c.low * lit);
    EXPECT_LE(cardLevel(r, scan), c.high * lit);
  }
}

// Column means of lines [from, to) of channel c.
std::vector<double> columnMeans(const std::vector<std::vector<uint8_t>>& lines, int from, int to,
                                int c, int pixels) {
  std::vector<double> mean(static_cast<std::size_t>(pixels), 0.0);
  for (int l = from; l < to; ++l)
    for (int i = 0; i < pixels; ++i)
      mean[static_cast<std::size_t>(i)] +=
          lines[static_cast<std::size_t>(l)][static_cast<std::size_t>(c * pixels + i)];
  for (double& m : mean) m /= to - from;
  return mean;
}

double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// The shading memory flattens a line whose light falls off toward the ends: (dark 0, gain) per
// pixel after four lead words, used once bit 1 of 0x01 is clear again.
TEST(OlderScan, ShadingMemoryFlattensAnUnevenLine) {
  OlderSession s(0x0601);
  ASSERT_TRUE(s.folder->insertCard("white", CardImage::filled(2460, 1800, 600, 255, 255, 255)));
  ASSERT_TRUE(olderOpen(s.usb, 0x0601));
  const OlderScan scan = scanOf(0x0601, 600);
  const int pixels = olderPixels(scan);
  ASSERT_TRUE(olderStart(s.usb, scan));
  // Column means of 100 lines, so that their noise stays well inside a level.
  constexpr int kMeanLines = 100;
  auto lines = olderLines(s.usb, scan, leadLines(600) + kMeanLines + 20);
  ASSERT_GE(lines.size(), static_cast<std::size_t>(leadLines(600) + kMeanLines + 20));
  std::array<std::vector<double>, 3> white;
  for (int c = 0; c < 3; ++c) {
    white[c] = columnMeans(lines, leadLines(600) + 10, leadLines(600) + 10 + kMeanLines, c, pixels);
    EXPECT_GT(spread(white[c]), 30.0) << "the unshaded line falls off toward the ends";
  }
  // Load the gains: 4 lead words, then (0, gain) per pixel, gain = 0x4000 x 61440 / (white x 256).
  const uint8_t pages[3] = {10, 12, 14};
  for (int c = 0; c < 3; ++c) {
    std::vector<uint8_t> block(8, 0);
    for (int i = 0; i < pixels; ++i) {
      const double w = std::max(white[c][static_cast<std::size_t>(i)], 1.0);
      const auto gain = static_cast<uint16_t>(std::min(0x4000 * 61440.0 / (w * 256), 65535.0));
      block.insert(block.end(),
                   {0, 0, static_cast<uint8_t>(gain), static_cast<uint8_t>(gain >> 8)});
    }
    ASSERT_TRUE(s.usb.writeMemory(0x10000000 + 8192u * pages[c], block));
  }
  // The chip leaves the shading alone while the host owns its memory (bit 1 of 0x01 set).
  for (const bool hostOwns : {true, false}) {
    SCOPED_TRACE(hostOwns);
    ASSERT_TRUE(s.usb.setBits(0x01, 0, 0x01));  // stop
    OlderScan again = scan;
    again.patch = {{0x01, static_cast<uint8_t>(0x80 | (hostOwns ? 0x02 : 0))}};
    ASSERT_TRUE(olderStart(s.usb, again));
    lines = olderLines(s.usb, scan, kMeanLines + 20);
    ASSERT_GE(lines.size(), static_cast<std::size_t>(kMeanLines + 20));
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> shaded = columnMeans(lines, 10, 10 + kMeanLines, c, pixels);
      if (hostOwns) {
        EXPECT_GT(spread(shaded), spread(white[c]) / 2);
      } else {
        EXPECT_LT(spread(shaded), spread(white[c]) / 3);
        EXPECT_LE(spread(shaded), 4.0);
        EXPECT_NEAR(std::accumulate(shaded.begin(), shaded.end(), 0.0) / pixels, 240.0, 3.0);
      }
    }
  }
}

// The front end codes a scanner of this generation uses before it has been calibrated (the
// calibration record's defaults: gains 230, offsets 130; the 0x0607's red 90 and 30) are its
// typical calibrated codes: a white card comes out unclipped, the empty paper path stays below
// the level a driver without a background measure takes for a card's top edge (34), and the
// dark level sits just above 0, at both resolutions with their lamp currents.
TEST(OlderScan, RecordDefaultsGiveAnUnclippedWhiteAndADarkPath) {
  struct Defaults {
    uint16_t product;
    std::array<uint8_t, 3> gain;
    std::array<uint8_t, 3> offset;
    std::array<double, 3> whiteAtLeast;  // mean over the bed
  };
  constexpr uint8_t kEdgeReference = 34;
  std::printf("product dpi channel   white (mean, max)   path (mean, p99)   black (mean, min)\n");
  // The 0x0607's red gain 90 is not its calibrated code (the calibration sets one gain for all
  // three colours): its red stays dark until it is calibrated.
  for (const Defaults& d : {Defaults{0x0601, {230, 230, 230}, {130, 130, 130}, {155, 155, 155}},
                            Defaults{0x0603, {230, 230, 230}, {130, 130, 130}, {155, 155, 155}},
                            Defaults{0x0605, {230, 230, 230}, {130, 130, 130}, {155, 155, 155}},
                            Defaults{0x0607, {90, 230, 230}, {30, 130, 130}, {45, 155, 155}}}) {
    for (const int dpi : {600, 300}) {
      SCOPED_TRACE(::testing::Message() << std::hex << d.product << std::dec << " " << dpi);
      OlderSession s(d.product);
      ASSERT_TRUE(s.folder->insertCard("white", CardImage::filled(2460, 600, 600, 255, 255, 255)));
      ASSERT_TRUE(olderOpen(s.usb, d.product));
      OlderScan scan = scanOf(d.product, dpi);
      scan.gain = d.gain;
      scan.offset = d.offset;
      const int pixels = olderPixels(scan);
      const int lead = leadLines(dpi);
      ASSERT_TRUE(olderStart(s.usb, scan));
      const auto lines = olderLines(s.usb, scan, lead + dpi / 2);
      ASSERT_GE(lines.size(), static_cast<std::size_t>(lead + dpi / 2));
      // The same window with the lamp off: the dark level.
      ASSERT_TRUE(s.usb.setBits(0x01, 0, 0x01));
      OlderScan dark = scan;
      dark.patch = {{0x03, 0x8F}};
      ASSERT_TRUE(olderStart(s.usb, dark));
      const auto darkLines = olderLines(s.usb, dark, 40);
      ASSERT_EQ(darkLines.size(), 40u);
      for (int c = 0; c < 3; ++c) {
        const std::vector<double> white = columnMeans(lines, lead + 20, lead + dpi / 4, c, pixels);
        const std::vector<double> black = columnMeans(darkLines, 0, 40, c, pixels);
        std::vector<uint8_t> path;
        for (int l = lead / 4; l < lead - 10; ++l) {
          const auto& line = lines[static_cast<std::size_t>(l)];
          path.insert(path.end(), line.begin() + c * pixels, line.begin() + (c + 1) * pixels);
        }
        std::sort(path.begin(), path.end());
        const double pathMean = std::accumulate(path.begin(), path.end(), 0.0) / path.size();
        const uint8_t path99 = path[path.size() * 99 / 100];
        const double whiteMean = std::accumulate(white.begin(), white.end(), 0.0) / pixels;
        const double whiteMax = *std::max_element(white.begin(), white.end());
        const double blackMean = std::accumulate(black.begin(), black.end(), 0.0) / pixels;
        const double blackMin = *std::min_element(black.begin(), black.end());
        std::printf("0x%04X  %3d  %c       %6.1f %6.1f      %6.1f %4d        %6.1f %6.1f\n",
                    d.product, dpi, "RGB"[c], whiteMean, whiteMax, pathMean, path99, blackMean,
                    blackMin);
        // Across the whole bed with its fall-off toward the ends; 300 dpi runs with the lamp
        // current 2 the driver uses there, a tenth darker.
        EXPECT_GE(whiteMean, d.whiteAtLeast[c]);
        EXPECT_LE(whiteMax, 235.0) << "white clips";
        EXPECT_LT(int{path99}, kEdgeReference - 8);
        EXPECT_GT(blackMin, 0.5) << "black clips";
        EXPECT_LT(blackMean, 8.0);
      }
    }
  }
}

// The paper sensor as each product reports it: bit 0 of 0x6D set for paper on 0x0601 and
// 0x0603 (whose sensor needs bits 1 and 7 of 0x6E), bit 0 of 0x6D and bit 6 of 0x40 clear for
// paper on 0x0605 and 0x0607 once their page sensor is switched on.
TEST(OlderScan, PaperBitsPerProduct) {
  for (const uint16_t product : {0x0601, 0x0603, 0x0605, 0x0607}) {
    SCOPED_TRACE(product);
    OlderSession s(product);
    ASSERT_TRUE(olderOpen(s.usb, product));
    const auto paper = [&] {
      if (!hasPageSensor(product)) return (s.usb.read(0x6D).value_or(0) & 0x01) != 0;
      EXPECT_TRUE(sensorOutputs(s.usb, product, true));
      const bool low = (s.usb.read(0x6D).value_or(1) & 0x01) == 0;
      const bool page = (s.usb.read(0x40).value_or(0x40) & 0x40) == 0;
      EXPECT_EQ(low, page);
      return page;
    };
    EXPECT_FALSE(paper());
    ASSERT_TRUE(s.folder->insertCard("card", CardImage::filled(600, 600, 600, 255, 255, 255)));
    EXPECT_TRUE(paper());
    // The sensor outputs switched off: the card is not seen.
    if (product == 0x0603) {
      ASSERT_TRUE(s.usb.writeRegister(0x6E, 0x6E));
      EXPECT_FALSE(paper());
    }
    if (product == 0x0607) {
      ASSERT_TRUE(s.usb.setBits(0xA7, 0, 0x02));
      EXPECT_NE(s.usb.read(0x40).value_or(0) & 0x40, 0u);
    }
  }
}

// The page end: 0x0605 reports it once the sensor has been clear for the debounce (0x90), with
// the scan count in 0x4B of the line where the sensor cleared; the card has left during the
// post-feed (0x92). 0x0601 only shows the paper leaving in bit 0 of 0x6D.
TEST(OlderScan, PageEndAsEachProductReportsIt) {
  for (const uint16_t product : {0x0601, 0x0605}) {
    SCOPED_TRACE(product);
    OlderSession s(product);
    ASSERT_TRUE(s.folder->insertCard("card", CardImage::filled(600, 600, 600, 255, 255, 255)));
    ASSERT_TRUE(olderOpen(s.usb, product));
    const OlderScan scan = scanOf(product, 300);
    ASSERT_TRUE(olderStart(s.usb, scan));
    const int pixels = olderPixels(scan);
    const int cardLines = 300;  // 1 in at 300 dpi
    int gone = -1;              // lines read when the page end (or the paper leaving) showed
    uint32_t scanCount = 0;
    int limit = 2000;
    int lastCardLine = -1;
    int firstCardLine = -1;
    for (int read = 0; read < limit; read += 20) {
      if (gone < 0) {
        if (hasPageSensor(product)) {
          if (s.usb.read(0x40).value_or(0) & 0x40) {
            gone = read;
            scanCount = s.usb.read(0x4B, 3).value_or(0);
            limit = static_cast<int>((scanCount + static_cast<uint32_t>(0.74 * 300 * 3)) / 3);
          }
        } else if ((s.usb.read(0x6D).value_or(1) & 0x01) == 0) {
          gone = read;
          limit = read + static_cast<int>(0.74 * 300);
        }
      }
      const auto lines = olderLines(s.usb, scan, 20);
      ASSERT_EQ(lines.size(), 20u);
      for (int l = 0; l < 20; ++l) {
        const uint8_t* green = lines[static_cast<std::size_t>(l)].data() + pixels;
        if (green[pixels - 100] > 120) {
          if (firstCardLine < 0) firstCardLine = read + l;
          lastCardLine = read + l;
        }
      }
    }
    ASSERT_GE(gone, 0);
    EXPECT_NEAR(firstCardLine, leadLines(300), 2);
    EXPECT_NEAR(lastCardLine, leadLines(300) + cardLines - 1, 2);
    EXPECT_LT(lastCardLine, limit) << "the card is whole before the post-feed runs out";
    if (hasPageSensor(product)) {
      // Clear after the card's length, reported after 120 channel lines (40 lines) of debounce.
      EXPECT_EQ(static_cast<int>(scanCount) / 3, cardLines);
      EXPECT_EQ(gone, cardLines + 40);
      // The count and the post-feed end the page on the card's last line.
      EXPECT_EQ(lastCardLine, limit - 1);
      EXPECT_EQ(s.folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
    } else {
      EXPECT_NEAR(gone, cardLines, 20);
    }
  }
}

// The debounce delays the report of the page end, not its count: whatever 0x90 holds, 0x4B counts
// the channel lines up to the one where the sensor cleared, and bit 6 of 0x40 sets once the
// sensor has stayed clear for 0x90 channel lines. A chip that counted to the report would make
// every page the debounce too long.
TEST(OlderScan, PageEndCountIsLatchedWhereTheSensorCleared) {
  struct Case {
    uint16_t product;
    int resolution;
    bool colour;
    uint16_t debounce;  // channel lines
  };
  for (const Case& k : {Case{0x0605, 300, true, 120}, Case{0x0605, 300, true, 600},
                        Case{0x0607, 600, true, 0}, Case{0x0607, 600, false, 400}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << k.product << std::dec << " " << k.resolution
                                      << " dpi, debounce " << k.debounce);
    OlderSession s(k.product);
    ASSERT_TRUE(s.folder->insertCard("card", CardImage::filled(600, 600, 600, 255, 255, 255)));
    ASSERT_TRUE(olderOpen(s.usb, k.product));
    OlderScan scan = scanOf(k.product, k.resolution);
    scan.colour = k.colour;
    scan.patch = {{0x90, static_cast<uint8_t>(k.debounce >> 8)},
                  {0x91, static_cast<uint8_t>(k.debounce & 0xFF)}};
    ASSERT_TRUE(olderStart(s.usb, scan));
    const int channels = olderChannels(scan);
    const int cardLines = k.resolution;  // 1 in
    int reported = -1;
    for (int read = 0; read < 3 * k.resolution && reported < 0; read += 20) {
      if (s.usb.read(0x40).value_or(0) & 0x40) reported = read;
      ASSERT_EQ(olderLines(s.usb, scan, 20).size(), 20u);
    }
    // Lines are read 20 at a time: the report shows after the transfer that reached it.
    const int reportLine = cardLines + (k.debounce + channels - 1) / channels;
    EXPECT_EQ(reported, (reportLine + 19) / 20 * 20);
    EXPECT_EQ(s.usb.read(0x4B, 3).value_or(0), static_cast<uint32_t>(cardLines * channels));
  }
}

}  // namespace
}  // namespace orvel::vscan::test::older
