// Whole pages of the older scanner generation (products 0x0601, 0x0603, 0x0605, 0x0607) through
// the exports of liborv45064.so on the virtual scanner's older chip, each product calibrated
// with QDX450_DoCalibration: every resolution and output mode delivers lines of the requested
// width and the card's length from its top edge; colour pages reproduce the card; the
// calibration flattens a mid-grey card; single lines shaded by the chip's shading memory are as
// flat.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_test_env.h"
#include "virtual_pages.h"
#include "virtual_pages_environment.h"

namespace orvel::device {
namespace {

using pages::Page;
using pages::pageRequest;

// Card: 2.00 x 1.25 inch against the right-hand border; the window takes 0.10 inch of the empty
// path beside it.
constexpr int16_t kCardWidth = 200;
constexpr int16_t kCardHeight = 125;
constexpr int16_t kMargin = 10;
constexpr int16_t kWindowWidth = kCardWidth + kMargin;

[[maybe_unused]] const auto* const kOlderPagesEnvironment =
    ::testing::AddGlobalTestEnvironment(new pages::OlderPagesEnvironment("older-pages"));

using Env = pages::OlderPagesEnvironment;

// The product of the scanner folder; the chip reads it at every open.
void useProduct(uint16_t product) { ASSERT_TRUE(pages::useProduct(*Env::scanner, product)); }

void insert(const vscan::CardImage& card) { ASSERT_TRUE(pages::insertCard(*Env::scanner, card)); }

int32_t barLine(const Page& page, const ScanParameter& p) {
  return pages::barLine(page, p, kMargin, kWindowWidth);
}

// 0x0605 and 0x0607 end the page from the chip's scan count, latched where the card cleared
// the paper sensor, plus the post-feed of 0.74 inch, the paper path from the sensor to the image
// line: the page is the card's length. 0x0601 and 0x0603 see the paper between transfers of 20
// lines, so the paper's leaving is known up to a transfer late, and the post-feed is counted
// down in whole transfers: the page is longer by less than a transfer for each.
constexpr int32_t kTransferLines = 20;
constexpr double kPostFeedInches = 0.74;

// The chip lines the post-feed count-down of 0x0601 and 0x0603 runs past the post-feed itself.
int32_t postFeedRoundUp(int32_t chipDpi) {
  const auto postFeed = static_cast<int32_t>(kPostFeedInches * chipDpi * 3) / 3;
  return (postFeed + kTransferLines - 1) / kTransferLines * kTransferLines - postFeed;
}

bool hasPageSensor(uint16_t product) { return product == 0x0605 || product == 0x0607; }

// A page of `lines` lines at `dpi` (the chip scanning at `chipDpi`) of a card `height` hundredths
// of an inch long is the card's length.
void expectCardLength(uint16_t product, uint32_t lines, int32_t height, int32_t dpi,
                      int32_t chipDpi) {
  const int32_t expected = height * dpi / 100;
  if (hasPageSensor(product)) {
    EXPECT_NEAR(lines, expected, 2);
    return;
  }
  // Chip lines past the card: under a transfer until the paper is seen gone, and the
  // count-down's round-up to whole transfers; scaled to the requested resolution.
  const int32_t beyond =
      ((kTransferLines - 1 + postFeedRoundUp(chipDpi)) * dpi + chipDpi - 1) / chipDpi;
  EXPECT_GE(static_cast<int32_t>(lines), expected);
  EXPECT_LE(static_cast<int32_t>(lines), expected + beyond);
}

class OlderPages : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    ASSERT_NE(Env::scanner, nullptr);
    for (const auto& name : Env::scanner->feederCards())
      std::filesystem::remove(Env::scanner->dir() / "feeder" / name);
    useProduct(GetParam());
    std::filesystem::remove(clbFile());
  }
  void TearDown() override { Env::lib.motorMove(1, 900); }

  static std::filesystem::path clbFile() {
    return Env::env->root() / "common" / "Orvel" / "ORV450.CLB";
  }
  // QDX450_DoCalibration with a white sheet as wide as the bed.
  static void calibrate() {
    ASSERT_TRUE(pages::calibrate(Env::lib, *Env::scanner)) << Env::lib.lastError();
    ASSERT_TRUE(std::filesystem::exists(clbFile()));
    // The front end codes it found (offsets 18 to 23 of the record), for the report.
    uint8_t codes[6] = {};
    std::ifstream in(clbFile(), std::ios::binary);
    in.seekg(18);
    in.read(reinterpret_cast<char*>(codes), sizeof codes);
    std::printf("calibrated: gains %d %d %d, offsets %d %d %d\n", codes[0], codes[1], codes[2],
                codes[3], codes[4], codes[5]);
  }
  // A mid-grey card as wide as the bed, scanned in colour over the whole scan area.
  static pages::Spread greyCardSpread(int16_t dpi) {
    insert(vscan::CardImage::filled(2460, 600, 600, 128, 128, 128));
    const Page page = pages::scanPage(Env::lib, pageRequest(QDX450_MODE_COLOR, dpi, 0, 410));
    EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
    if (page.lines() < 10) return {1e9, 1e9, 1e9};
    return pages::columnSpread(page, 410u * static_cast<uint32_t>(dpi) / 100);
  }
};

TEST_P(OlderPages, EveryResolutionAndModeGivesTheCardFromItsTopEdge) {
  const uint16_t product = GetParam();
  calibrate();
  const int16_t modes[] = {QDX450_MODE_COLOR, QDX450_MODE_GRAY, QDX450_MODE_HALFTONE,
                           QDX450_MODE_LINEART};
  const char* names[] = {"black-and-white", "halftone", "grey", "colour"};
  std::printf("product 0x%04X\n%-16s %5s %9s %9s %8s %10s\n", product, "mode", "dpi", "bytes",
              "lines", "expected", "top edge");
  for (const int16_t mode : modes) {
    for (const int16_t dpi : {75, 100, 150, 200, 300, 400, 600}) {
      SCOPED_TRACE(::testing::Message() << names[mode] << " " << dpi << " dpi");
      insert(pages::testCard(kCardWidth, kCardHeight));
      const ScanParameter p = pageRequest(mode, dpi, 0, kWindowWidth);
      const Page page = scanPage(Env::lib, p);
      ASSERT_TRUE(page.started) << page.startCode;
      EXPECT_FALSE(page.readFailed) << page.readCode;
      EXPECT_TRUE(page.stopped) << page.stopCode;
      EXPECT_TRUE(page.jobEnded);
      EXPECT_EQ(page.lineBytes, pages::lineBytes(p));
      EXPECT_EQ(page.bytes.size() % page.lineBytes, 0u);
      // The chip scans one channel for grey on the products with the page sensor, and at 600
      // dpi whenever it scans one channel or more than 300 dpi are asked for.
      const bool oneChannel = hasPageSensor(product) && mode != QDX450_MODE_COLOR;
      const int32_t chipDpi = oneChannel || dpi > 300 ? 600 : 300;
      const int32_t expected = kCardHeight * dpi / 100;
      const int32_t offset = pages::kBarRow * dpi / pages::kCardDpi - barLine(page, p);
      std::printf("%-16s %5d %9u %9u %8d %+10d\n", names[mode], dpi, page.lineBytes, page.lines(),
                  expected, offset);
      EXPECT_LE(std::abs(offset), 2);
      expectCardLength(product, page.lines(), kCardHeight, dpi, chipDpi);
    }
  }
}

// Calibrated colour pages reproduce the card at the chip's two resolutions.
TEST_P(OlderPages, CalibratedColourPagesReproduceTheCard) {
  calibrate();
  for (const int16_t dpi : {300, 600}) {
    const vscan::CardImage card = pages::testCard(350, 200);
    insert(card);
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, dpi, 0, 350 + kMargin);
    const Page page = scanPage(Env::lib, p);
    ASSERT_TRUE(page.started);
    ASSERT_GE(page.lines(), static_cast<uint32_t>(card.height * dpi / pages::kCardDpi));
    const double psnr = pages::cardPsnr(page, card, p, kMargin * dpi / 100);
    std::printf("product 0x%04X colour %d dpi: PSNR %.1f dB over the card (calibrated)\n",
                GetParam(), dpi, psnr);
    RecordProperty("psnr_" + std::to_string(dpi), std::to_string(psnr));
    EXPECT_GE(psnr, 28.0);
  }
}

// Without a calibration file the library scans with the record's defaults, which are the
// scanners' typical calibrated front end codes: the empty paper path stays below the level taken
// for a card's top edge without a background measure, so the page starts at the card's top edge
// and has its width and length, and the card comes out recognisable. (The 0x0607's red gain of
// 90 leaves its red dark until it is calibrated.)
TEST_P(OlderPages, UncalibratedPagesGiveTheCard) {
  const uint16_t product = GetParam();
  ASSERT_FALSE(std::filesystem::exists(clbFile()));
  const double floor = product == 0x0607 ? 10.0 : 22.0;
  for (const int16_t dpi : {300, 600}) {
    SCOPED_TRACE(::testing::Message() << dpi << " dpi");
    const vscan::CardImage card = pages::testCard(350, 200);
    insert(card);
    const int16_t windowWidth = 350 + kMargin;
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, dpi, 0, windowWidth);
    const Page page = scanPage(Env::lib, p);
    ASSERT_TRUE(page.started) << page.startCode;
    EXPECT_FALSE(page.readFailed) << page.readCode;
    EXPECT_TRUE(page.stopped) << page.stopCode;
    EXPECT_EQ(page.lineBytes, pages::lineBytes(p));
    const int32_t offset =
        pages::kBarRow * dpi / pages::kCardDpi - pages::barLine(page, p, kMargin, windowWidth);
    EXPECT_LE(std::abs(offset), 2);
    expectCardLength(product, page.lines(), 200, dpi, dpi);
    const double psnr = pages::cardPsnr(page, card, p, kMargin * dpi / 100);
    std::printf(
        "product 0x%04X colour %d dpi: %u lines, top edge %+d, PSNR %.1f dB over the card "
        "(uncalibrated)\n",
        product, dpi, page.lines(), offset, psnr);
    RecordProperty("uncalibrated_psnr_" + std::to_string(dpi), std::to_string(psnr));
    EXPECT_GE(psnr, floor);
  }
}

// The calibration flattens a uniform mid-grey card at both resolutions: the columns' means
// spread at most 4 levels, and at least three times less than with the uncalibrated defaults.
TEST_P(OlderPages, CalibrationFlattensAMidGreyCard) {
  const pages::Spread before600 = greyCardSpread(600);
  const pages::Spread before300 = greyCardSpread(300);
  calibrate();
  const pages::Spread after600 = greyCardSpread(600);
  const pages::Spread after300 = greyCardSpread(300);
  std::printf("product 0x%04X column means of a mid-grey card   range   stddev   trend\n",
              GetParam());
  for (const auto& [name, spread] :
       {std::pair{"600 dpi before", before600}, std::pair{"600 dpi after", after600},
        std::pair{"300 dpi before", before300}, std::pair{"300 dpi after", after300}})
    std::printf("  %-32s %6.2f  %6.2f  %6.2f\n", name, spread.range, spread.stddev, spread.trend);
  EXPECT_LE(after600.range, 4.0);
  EXPECT_LE(after300.range, 4.0);
  EXPECT_GE(before600.range, 3 * after600.range);
  EXPECT_GE(before300.range, 3 * after300.range);
}

// Single lines of a still sheet (QDX450_ScanOneLine, 600 dpi colour, lamp on, motor off): the
// white levels of a white sheet taken without shading, loaded into the chip's shading memory,
// flatten a mid-grey card's lines. The chip's shading takes the dark level as 0 (the load sets
// every dark entry to 0), so each photosite's own dark level stays in the line: the shaded
// lines are four times flatter than the raw ones, not quite as flat as calibrated pages
// (measured 5.3 to 5.8 levels from 23 to 24 raw, against 2.6 to 3.6 for calibrated pages).
using OlderSingleLines = OlderPages;

TEST_P(OlderSingleLines, HardwareShadingFlattensThem) {
  calibrate();
  std::vector<uint8_t> codes(QDX450_CALIBRATION_RECORD_SIZE);
  {
    std::ifstream in(clbFile(), std::ios::binary);
    in.read(reinterpret_cast<char*>(codes.data()), static_cast<std::streamsize>(codes.size()));
  }
  // Enough lines that their noise leaves the means within a level.
  constexpr int kLines = 300;
  constexpr std::size_t kWhite600 = 44;
  constexpr std::size_t kPixels = 2464;
  // Column means of kLines single lines, per colour, from the output record's 600 dpi arrays.
  auto lines = [&](const std::vector<uint8_t>& in, int shading) {
    std::vector<double> sums(3 * kPixels, 0.0);
    std::vector<uint8_t> out = codes;
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(Env::lib.scanOneLine(in.data(), out.data(), 3, 600, 0, 1, shading, 0), 1)
          << Env::lib.lastError();
      for (std::size_t k = 0; k < sums.size(); ++k) sums[k] += out[kWhite600 + k];
    }
    EXPECT_EQ(Env::lib.scanOneLine(nullptr, out.data(), 0, 0, 0, 0, 0, 0), 1);
    for (double& v : sums) v /= kLines;
    return sums;
  };
  // The white sheet drawn in and standing under the sensor.
  insert(vscan::CardImage::filled(1230, 1200, 300, 255, 255, 255));
  ASSERT_EQ(Env::lib.motorMove(1, 189), 1);
  const std::vector<double> white = lines(codes, 0);
  std::vector<uint8_t> shading = codes;
  for (std::size_t k = 0; k < white.size(); ++k)
    shading[kWhite600 + k] = static_cast<uint8_t>(std::lround(white[k]));
  ASSERT_EQ(Env::lib.motorMove(1, 900), 1);
  insert(vscan::CardImage::filled(2460, 1200, 600, 128, 128, 128));
  ASSERT_EQ(Env::lib.motorMove(1, 189), 1);
  const std::vector<double> raw = lines(codes, 0);
  const std::vector<double> shaded = lines(shading, 1);
  // The line's part of the bed: sensor pixels from the product's bed edge on (the line has 2464
  // from pixel 0), a few pixels in from each end.
  const std::size_t first = (GetParam() == 0x0607 ? 152 : 148) + 4;
  const std::size_t end = kPixels - 4;
  auto range = [&](const std::vector<double>& means) {
    double worst = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      const auto from = means.begin() + static_cast<std::ptrdiff_t>(c * kPixels + first);
      const auto to = means.begin() + static_cast<std::ptrdiff_t>(c * kPixels + end);
      const auto [lo, hi] = std::minmax_element(from, to);
      worst = std::max(worst, *hi - *lo);
    }
    return worst;
  };
  const double rawRange = range(raw);
  const double shadedRange = range(shaded);
  std::printf("product 0x%04X single lines of a mid-grey card: range %.2f raw, %.2f shaded\n",
              GetParam(), rawRange, shadedRange);
  // The chip's shading memory takes no dark level per photosite (the load sets every dark entry
  // to 0), so a hot or dark-offset photosite keeps its column: the shaded line is at least three
  // times as flat as the raw one, not as flat as the software shading makes a page.
  EXPECT_LE(shadedRange, 8.0);
  EXPECT_LE(shadedRange, rawRange / 3);
}

std::string productName(const ::testing::TestParamInfo<uint16_t>& param) {
  char name[16];
  std::snprintf(name, sizeof name, "p%04X", param.param);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Products, OlderPages, ::testing::Values(0x0601, 0x0603, 0x0605, 0x0607),
                         productName);
INSTANTIATE_TEST_SUITE_P(Products, OlderSingleLines,
                         ::testing::Values(0x0601, 0x0603, 0x0605, 0x0607), productName);

}  // namespace
}  // namespace orvel::device
