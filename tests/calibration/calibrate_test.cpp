// The calibration's arithmetic against readings of the test's own: trimmed means, the gain and
// offset searches, the white check, the shading passes and the background measure, and the
// order and settings of the passes the sequence asks the scanner for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "core/calibration/calibrate.h"
#include "core/calibration/calibration_record.h"

namespace orvel::device {
namespace {

// A scanner that answers every pass with lines from `sample(pass, line, pixel, colour)` and
// remembers the passes it was asked for.
struct FakeScanner {
  std::function<uint8_t(const CalibrationPass&, uint32_t, uint32_t, int)> sample;
  std::vector<CalibrationPass> passes;
  int failAt = -1;  // index of a pass that fails

  PassRunner runner() {
    return [this](const CalibrationPass& pass, std::vector<uint8_t>& lines) {
      passes.push_back(pass);
      if (static_cast<int>(passes.size()) - 1 == failAt) return false;
      const uint32_t pixels = pass.chip.pixels;
      lines.resize(std::size_t{pixels} * 3 * pass.chip.lines);
      for (uint32_t l = 0; l < pass.chip.lines; ++l)
        for (uint32_t i = 0; i < pixels; ++i)
          for (int c = 0; c < 3; ++c)
            lines[(std::size_t{l} * pixels + i) * 3 + c] = sample(pass, l, i, c);
      return true;
    };
  }
};

// ---- trimmed mean --------------------------------------------------------------------------

struct TrimCase {
  const char* name;
  std::vector<uint8_t> column;  // the values of one sample position over the lines
  uint8_t expected;
};

TEST(TrimmedMean, AveragesTheMiddleOfEachSortedColumn) {
  std::vector<uint8_t> ramp(100);
  std::iota(ramp.begin(), ramp.end(), 0);
  std::reverse(ramp.begin(), ramp.end());  // order of arrival does not matter
  std::vector<uint8_t> outliers(100, 100);
  std::fill(outliers.begin(), outliers.begin() + 20, 255);
  std::fill(outliers.end() - 20, outliers.end(), 0);
  const TrimCase cases[] = {
      // 20..79 are kept: 2970 / 60 = 49.5, cut to 49.
      {"ramp of 100", ramp, 49},
      // A fifth of flashes and a fifth of drop-outs leave the mean untouched.
      {"outliers", outliers, 100},
      // Five lines: lo 1, hi 4.
      {"five lines", {9, 1, 5, 7, 3}, 5},
      {"one line", {77}, 77},
      {"two lines", {10, 200}, 10},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> mean(1);
    ASSERT_TRUE(trimmedMean(c.column, static_cast<uint32_t>(c.column.size()), mean)) << c.name;
    EXPECT_EQ(mean[0], c.expected) << c.name;
  }
}

TEST(TrimmedMean, KeepsSamplePositionsApartAndRefusesShortInput) {
  // Two samples per line, interleaved; each has its own column.
  std::vector<uint8_t> lines;
  for (int l = 0; l < 10; ++l) {
    lines.push_back(static_cast<uint8_t>(l));
    lines.push_back(static_cast<uint8_t>(200 + l));
  }
  std::vector<uint8_t> means(2);
  ASSERT_TRUE(trimmedMean(lines, 10, means));
  EXPECT_EQ(means[0], 4);    // 2..7
  EXPECT_EQ(means[1], 204);  // 202..207
  EXPECT_FALSE(trimmedMean(lines, 11, means));
  EXPECT_FALSE(trimmedMean(lines, 0, means));
}

// ---- gain search ---------------------------------------------------------------------------

// A gain-search line: optically black pixels 10-49 at `black`, lit pixels at `white`.
FakeScanner gainReadings(uint8_t black, uint8_t white) {
  FakeScanner s;
  s.sample = [=](const CalibrationPass&, uint32_t, uint32_t pixel, int) {
    return pixel < 50 ? black : white;
  };
  return s;
}

TEST(GainSearch, BringsWhiteTo217AboveBlackThroughTheAfeGainCurve) {
  for (const auto& [black, white] : {std::pair{5, 160}, std::pair{2, 120}, std::pair{10, 240}}) {
    FakeScanner s = gainReadings(static_cast<uint8_t>(black), static_cast<uint8_t>(white));
    const std::optional<uint8_t> code = gainSearch(s.runner(), 0x0609);
    ASSERT_TRUE(code) << black << "/" << white;
    // The AFE's gain is 208 / (283 - code): the reading scaled from code 170 to the new code
    // reaches 217 and one code less would not.
    auto scaled = [&](int c) { return (white - black) * (283.0 - 170) / (283.0 - c); };
    EXPECT_GE(scaled(*code + 1), 217.0) << black << "/" << white;
    EXPECT_LE(scaled(*code), 217.0) << black << "/" << white;

    ASSERT_EQ(s.passes.size(), 1u);
    const CalibrationPass& p = s.passes[0];
    EXPECT_EQ(p.chip.pixelStart, 0u);
    EXPECT_EQ(p.chip.pixels, 2464u);
    EXPECT_EQ(p.chip.lines, 100u);
    EXPECT_EQ(p.chip.xRes, 600);
    EXPECT_EQ(p.chip.yRes, 600);
    EXPECT_TRUE(p.lamp);
    EXPECT_FALSE(p.motor);
    EXPECT_EQ(p.gains, (std::array<uint8_t, 3>{170, 170, 170}));
    EXPECT_EQ(p.offsets, (std::array<uint8_t, 3>{170, 170, 170}));
  }
}

TEST(GainSearch, TakesWhiteOnlyFromTheLitPixelsOfTheProduct) {
  // A bright pixel at 100 lies before the lit part of older products (from 148), inside that of
  // newer ones (from 28).
  auto readings = [] {
    FakeScanner s;
    s.sample = [](const CalibrationPass&, uint32_t, uint32_t pixel, int) -> uint8_t {
      return pixel < 50 ? 4 : pixel == 100 ? 250 : 150;
    };
    return s;
  };
  FakeScanner older = readings();
  FakeScanner newer = readings();
  const auto olderCode = gainSearch(older.runner(), 0x0605);
  const auto newerCode = gainSearch(newer.runner(), 0x0609);
  ASSERT_TRUE(olderCode && newerCode);
  EXPECT_GT(*olderCode, *newerCode);
}

TEST(GainSearch, FailsWhereNoGainCodeReachesTheTarget) {
  struct Case {
    const char* name;
    uint8_t black, white;
  } cases[] = {
      {"no light", 20, 20},
      {"lit darker than black", 30, 10},
      // 40 levels would need a gain past code 255; cut to 8 bits it became a tiny gain.
      {"dark sheet", 5, 45},
  };
  for (const auto& c : cases) {
    FakeScanner s = gainReadings(c.black, c.white);
    EXPECT_FALSE(gainSearch(s.runner(), 0x0609)) << c.name;
  }
  FakeScanner failing = gainReadings(5, 160);
  failing.failAt = 0;
  EXPECT_FALSE(gainSearch(failing.runner(), 0x0609));
}

// ---- offset search -------------------------------------------------------------------------

TEST(OffsetSearch, ConvergesTowardTheTopWhenBlackStaysZero) {
  FakeScanner s;
  s.sample = [](const CalibrationPass&, uint32_t, uint32_t, int) -> uint8_t { return 0; };
  const std::optional<uint8_t> offset = offsetSearch(s.runner(), 0x0609, 200);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 254);
  ASSERT_EQ(s.passes.size(), 19u);
  std::vector<int> tried;
  for (const auto& p : s.passes) tried.push_back(p.offsets[0]);
  EXPECT_EQ(std::vector<int>(tried.begin(), tried.begin() + 8),
            (std::vector<int>{127, 191, 223, 239, 247, 251, 253, 254}));
  for (const auto& p : s.passes) {
    EXPECT_FALSE(p.lamp);
    EXPECT_FALSE(p.motor);
    EXPECT_EQ(p.gains, (std::array<uint8_t, 3>{200, 200, 200}));
    EXPECT_EQ(p.offsets[0], p.offsets[1]);
    EXPECT_EQ(p.offsets[0], p.offsets[2]);
    EXPECT_EQ(p.chip.pixelStart, 28u);
    EXPECT_EQ(p.chip.lines, 10u);
  }
}

TEST(OffsetSearch, StopsAtTheFirstOffsetThatGivesABlackOfOneToThree) {
  // Black rises a level per four offset codes from code 100; one pixel of one colour is the
  // darkest of the line.
  FakeScanner s;
  s.sample = [](const CalibrationPass& p, uint32_t, uint32_t pixel, int colour) -> uint8_t {
    const int level = std::clamp((p.offsets[0] - 100) / 4, 0, 255);
    return static_cast<uint8_t>(pixel == 700 && colour == 2 ? level : std::min(level + 5, 255));
  };
  const std::optional<uint8_t> offset = offsetSearch(s.runner(), 0x0605, 180);
  ASSERT_TRUE(offset);
  const int black = (*offset - 100) / 4;
  EXPECT_GE(black, 1);
  EXPECT_LE(black, 3);
  EXPECT_EQ(s.passes.back().offsets[0], *offset);
  EXPECT_LT(s.passes.size(), 19u);
  EXPECT_EQ(s.passes[0].chip.pixelStart, 148u);
}

TEST(OffsetSearch, LooksOnlyAtTheScanAreaOfTheLine) {
  // Pixels from 2460 on lie beyond the 4.10 inch scan area: a zero there does not count.
  FakeScanner s;
  s.sample = [](const CalibrationPass&, uint32_t, uint32_t pixel, int) -> uint8_t {
    return pixel >= 2460 ? 0 : 2;
  };
  ASSERT_EQ(offsetSearch(s.runner(), 0x0609, 200), std::optional<uint8_t>(127));
  EXPECT_EQ(s.passes.size(), 1u);
}

// ---- white check ---------------------------------------------------------------------------

TEST(WhiteCheck, FailsOnMoreThanEightDarkPixelsInTheMiddleOfAColour) {
  struct Case {
    const char* name;
    int colour;
    uint32_t first;  // first dark pixel
    uint32_t count;
    bool passes;
  } cases[] = {
      {"white sheet", 0, 0, 0, true},
      {"eight dark pixels", 1, 500, 8, true},
      {"nine dark pixels", 1, 500, 9, false},
      {"nine in blue", 2, 1000, 9, false},
      {"dark margins only", 0, 0, 180, true},
      {"dark right margin", 0, 1052, 180, true},
      {"nine at the margin", 0, 172, 17, false},  // 180..188 are inside
  };
  for (const auto& c : cases) {
    CalibrationRecord record = defaultCalibrationRecord();
    std::fill_n(record.white300[c.colour] + c.first, c.count, 20);
    EXPECT_EQ(whiteCheck(record), c.passes) << c.name;
  }
  CalibrationRecord atThreshold = defaultCalibrationRecord();
  std::fill_n(atThreshold.white300[0] + 180, 872, 21);
  EXPECT_TRUE(whiteCheck(atThreshold));
}

// ---- shading passes and the sequence -------------------------------------------------------

// Readings of a sheet: black 3 + pixel % 3 lamp off, white 150 + pixel % 50 lamp on (a
// different level per colour), and a gain-search line.
uint8_t sheetSample(const CalibrationPass& p, uint32_t, uint32_t pixel, int colour) {
  if (p.chip.pixelStart == 0 && p.lamp) return pixel < 50 ? 4 : 180;
  if (!p.lamp) return p.chip.lines == 10 ? 2 : static_cast<uint8_t>(3 + pixel % 3);
  return static_cast<uint8_t>(150 + pixel % 50 + colour);
}

TEST(CalibrationSequence, FillsTheRecordFromPassesInTheirOrder) {
  FakeScanner s;
  s.sample = sheetSample;
  CalibrationRecord record = defaultCalibrationRecord();
  ASSERT_TRUE(calibrationSequence(s.runner(), 0x0609, record));

  // Gain search, one offset pass (black 2 is in range), then black and white at 300 and 600.
  ASSERT_EQ(s.passes.size(), 6u);
  const uint8_t gain = s.passes[1].gains[0];
  EXPECT_EQ(record.afeGain[0], gain);
  EXPECT_EQ(record.afeGain[2], gain);
  EXPECT_EQ(record.afeOffset[1], 127);
  struct Expected {
    uint16_t xRes;
    uint32_t pixels;
    bool lamp;
  } shading[] = {{300, 1232, false}, {300, 1232, true}, {600, 2464, false}, {600, 2464, true}};
  for (int k = 0; k < 4; ++k) {
    const CalibrationPass& p = s.passes[2 + k];
    EXPECT_EQ(p.chip.xRes, shading[k].xRes) << k;
    EXPECT_EQ(p.chip.yRes, 600) << k;
    EXPECT_EQ(p.chip.pixels, shading[k].pixels) << k;
    EXPECT_EQ(p.chip.lines, 100u) << k;
    EXPECT_EQ(p.chip.stepDivider, shading[k].xRes == 600 ? 2 : 4) << k;
    EXPECT_EQ(p.lamp, shading[k].lamp) << k;
    EXPECT_TRUE(p.motor) << k;
    EXPECT_EQ(p.gains[0], gain) << k;
    EXPECT_EQ(p.offsets[0], 127) << k;
    // Array index 0 is the first pixel of the full-width page window.
    EXPECT_EQ(p.chip.pixelStart, shading[k].xRes == 600 ? 336u : 480u) << k;
  }
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i : {0u, 1u, 49u, 1231u}) {
      EXPECT_EQ(record.black300[c][i], 3 + i % 3) << c << " " << i;
      EXPECT_EQ(record.white300[c][i], 150 + i % 50 + c) << c << " " << i;
    }
    for (uint32_t i : {0u, 2u, 1500u, 2463u}) {
      EXPECT_EQ(record.black600[c][i], 3 + i % 3) << c << " " << i;
      EXPECT_EQ(record.white600[c][i], 150 + i % 50 + c) << c << " " << i;
    }
  }
}

// The older generation's calibration: the gain search from gain code 1 with offset code 80
// (0x0607) or 255, white from the product's bed edge on, and passes on the 600 dpi sensor grid
// (dividers 1 and 2) with index 0 at the bed edge of each resolution.
TEST(CalibrationSequence, OlderProductsScanWithTheirOwnCodesAndWindows) {
  struct Case {
    uint16_t product;
    uint8_t searchOffset;
    uint32_t start600, start300;
  };
  const Case cases[] = {{0x0601, 255, 148, 216},
                        {0x0603, 255, 148, 216},
                        {0x0605, 255, 148, 216},
                        {0x0607, 80, 152, 244}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.product);
    FakeScanner s;
    // A bright spot at pixel 150 lies inside 0x0605's lit part and before 0x0607's.
    s.sample = [](const CalibrationPass& p, uint32_t l, uint32_t pixel, int colour) -> uint8_t {
      if (p.chip.pixelStart == 0 && p.lamp && pixel == 150) return 200;
      return sheetSample(p, l, pixel, colour);
    };
    CalibrationRecord record = olderCalibrationRecord(c.product);
    ASSERT_TRUE(calibrationSequence(s.runner(), c.product, record, Generation::Older));
    ASSERT_EQ(s.passes.size(), 6u);
    const CalibrationPass& search = s.passes[0];
    EXPECT_EQ(search.gains, (std::array<uint8_t, 3>{1, 1, 1}));
    EXPECT_EQ(search.offsets,
              (std::array<uint8_t, 3>{c.searchOffset, c.searchOffset, c.searchOffset}));
    EXPECT_EQ(search.chip.stepDivider, 1);
    // White 180 (or 200 at pixel 150) over black 4, scaled from code 1: 208 / (283 - code) x
    // (white - black) / (208 / 282) reaches 217 at the code and not one below.
    const int white = c.start600 <= 150 ? 200 : 180;
    auto scaled = [&](int code) { return (white - 4) * (283.0 - 1) / (283.0 - code); };
    EXPECT_GE(scaled(record.afeGain[0] + 1), 217.0);
    EXPECT_LE(scaled(record.afeGain[0]), 217.0);
    EXPECT_EQ(s.passes[1].chip.pixelStart, c.start600);
    EXPECT_EQ(s.passes[1].chip.stepDivider, 1);
    const uint32_t starts[] = {c.start300, c.start300, c.start600, c.start600};
    for (int k = 0; k < 4; ++k) {
      const CalibrationPass& p = s.passes[2 + k];
      EXPECT_EQ(p.chip.pixelStart, starts[k]) << k;
      EXPECT_EQ(p.chip.stepDivider, p.chip.xRes == 600 ? 1 : 2) << k;
      EXPECT_EQ(p.chip.pixels, p.chip.xRes == 600 ? 2464u : 1232u) << k;
    }
  }
}

TEST(CalibrationSequence, StopsAtADarkSheetBeforeThe600DpiPasses) {
  FakeScanner s;
  s.sample = [](const CalibrationPass& p, uint32_t l, uint32_t pixel, int colour) -> uint8_t {
    // The 300 dpi white pass reads a sheet that is dark in its middle.
    if (p.lamp && p.chip.xRes == 300) return pixel >= 400 && pixel < 420 ? 10 : 200;
    return sheetSample(p, l, pixel, colour);
  };
  CalibrationRecord record = defaultCalibrationRecord();
  EXPECT_FALSE(calibrationSequence(s.runner(), 0x0609, record));
  EXPECT_EQ(s.passes.size(), 4u);
}

TEST(CalibrationSequence, FailsWithTheFirstFailingPass) {
  for (int failAt = 0; failAt < 6; ++failAt) {
    FakeScanner s;
    s.sample = sheetSample;
    s.failAt = failAt;
    CalibrationRecord record = defaultCalibrationRecord();
    EXPECT_FALSE(calibrationSequence(s.runner(), 0x0609, record)) << failAt;
    EXPECT_EQ(s.passes.size(), static_cast<std::size_t>(failAt + 1)) << failAt;
  }
}

// ---- background ----------------------------------------------------------------------------

TEST(BackgroundMeasure, AveragesTheMiddleThirdWithTheFirstLineShaded) {
  CalibrationRecord record = defaultCalibrationRecord();
  record.afeGain[0] = record.afeGain[1] = record.afeGain[2] = 201;
  record.afeOffset[0] = record.afeOffset[1] = record.afeOffset[2] = 140;
  // White 254 and black 4: the first 1232 pixels of the shaded line get range 250 and lose
  // exactly their black level; the rest keep the raw white level as their range.
  std::memset(record.white600, 254, sizeof record.white600);
  std::memset(record.black600, 4, sizeof record.black600);
  const CalibrationRecord before = record;

  FakeScanner s;
  // The empty path (10 + colour) up to pixel 1230, the housing beyond it (120 + colour), and
  // nonsense outside the middle third.
  s.sample = [](const CalibrationPass&, uint32_t, uint32_t pixel, int colour) -> uint8_t {
    if (pixel < 821 || pixel > 1641) return 255;
    return static_cast<uint8_t>((pixel < 1231 ? 10 : 120) + colour);
  };
  ASSERT_TRUE(measureBackground(s.runner(), record));

  // 410 path and 411 housing pixels. The shaded first line pulls each sample's integer mean one
  // level down (path 9 + colour, housing 119 + colour); unshaded the means would be 65, 66, 67.
  EXPECT_EQ(record.backgroundMean[0], 64);
  EXPECT_EQ(record.backgroundMean[1], 65);
  EXPECT_EQ(record.backgroundMean[2], 66);
  EXPECT_EQ(std::memcmp(record.white600, before.white600, sizeof record.white600), 0);
  EXPECT_EQ(std::memcmp(record.black600, before.black600, sizeof record.black600), 0);

  ASSERT_EQ(s.passes.size(), 1u);
  const CalibrationPass& p = s.passes[0];
  EXPECT_EQ(p.chip.pixelStart, 0u);
  EXPECT_EQ(p.chip.pixels, 2464u);
  EXPECT_EQ(p.chip.xRes, 300);
  EXPECT_EQ(p.chip.yRes, 600);
  EXPECT_FLOAT_EQ(p.chip.linePeriod, 0.5f);
  EXPECT_FLOAT_EQ(p.chip.exposureRed, 0.35f);
  EXPECT_FLOAT_EQ(p.chip.exposureBlue, 0.2f);
  EXPECT_TRUE(p.lamp);
  EXPECT_EQ(p.gains[1], 201);
  EXPECT_EQ(p.offsets[2], 140);

  FakeScanner failing;
  failing.sample = s.sample;
  failing.failAt = 0;
  EXPECT_FALSE(measureBackground(failing.runner(), record));
}

// The middle third is pixels 821 to 1641, both included: one dark pixel moves the mean of
// 821 samples of 200 (to 199) only inside those bounds.
TEST(BackgroundMeasure, TheMiddleThirdRunsFrom821To1641Inclusive) {
  CalibrationRecord record = defaultCalibrationRecord();
  // Range 250 and black 0 everywhere: shading the first line changes nothing.
  std::memset(record.white600, 250, sizeof record.white600);
  std::memset(record.black600, 0, sizeof record.black600);
  struct Case {
    uint32_t darkPixel;
    uint16_t mean;
  };
  for (const Case c : {Case{820, 200}, Case{821, 199}, Case{1641, 199}, Case{1642, 200}}) {
    FakeScanner s;
    s.sample = [&](const CalibrationPass&, uint32_t, uint32_t pixel, int) -> uint8_t {
      return pixel == c.darkPixel ? 0 : 200;
    };
    ASSERT_TRUE(measureBackground(s.runner(), record));
    for (int colour = 0; colour < 3; ++colour)
      EXPECT_EQ(record.backgroundMean[colour], c.mean) << "dark pixel " << c.darkPixel;
  }
}

}  // namespace
}  // namespace orvel::device
