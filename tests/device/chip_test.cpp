// The chip's scan recipe, start, line reads, stop and waits against the register double: the
// register values of page and calibration set-ups, the slope tables, the sheet page end, the
// planar-to-interleaved line layout, the 60 s limits and the stop at the first failed transfer.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "hardware/chip.h"
#include "hardware/chip_registers.h"
#include "hardware/motor_profiles.h"
#include "hardware/scanner.h"
#include "hardware/transport.h"
#include "orvel/platform/trace.h"
#include "register_device.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;
using testing::caseName;
using testing::FakeClock;
using testing::RegisterBus;
using testing::RegisterChip;

// What the scan job fills for a page: the window in 1/100 inch of the 4.10-inch scan area.
ChipSettings pageSettings(uint16_t resolution, bool oneChannel, uint8_t channel = 0,
                          uint32_t left = 0, uint32_t width = 410) {
  ChipSettings s;
  s.pixelStart = (410 - left - width) * 1200 / 100 + (resolution == 600 ? 336 : 480);
  s.yStart = 0;
  s.pixels = width * resolution / 100;
  s.lines = 0xFFFF;
  s.xRes = s.yRes = resolution;
  s.oneChannel = oneChannel;
  s.channel = channel;
  s.bitsPerChannel = 8;
  s.bitsPerPixel = oneChannel ? 8 : 24;
  s.linePeriod = static_cast<float>(resolution) * 1.0f / 600.0f;
  s.exposureRed = static_cast<float>(resolution) * 0.7f / 600.0f;
  s.exposureGreen = static_cast<float>(resolution) * 0.7f / 600.0f;
  s.exposureBlue = static_cast<float>(resolution) * 0.4f / 600.0f;
  s.stepDivider = resolution == 600 ? 2 : 4;
  s.lampMode = 1;
  s.sheetMode = true;
  return s;
}

// What calibration fills for one of its passes: a plain scan of `lines` lines.
ChipSettings passSettings(uint16_t resolution, uint32_t pixels, uint32_t lines) {
  ChipSettings s = pageSettings(resolution, false);
  s.pixelStart = 28;
  s.pixels = pixels;
  s.lines = lines;
  s.yRes = 600;
  s.channel = 2;
  s.lampMode = 0;
  s.sheetMode = false;
  return s;
}

// Ticks of one slope-table step at `speed`, as the motor's data defines them.
uint32_t stepTicks(double speed, unsigned multiplier = 1, unsigned stepType = 2) {
  const double t = 1e6 / speed / static_cast<double>(0.26666668f) / multiplier / stepType;
  return t >= 65536 ? 0xFFFF : static_cast<uint32_t>(t);
}

std::vector<uint16_t> tableOf(const testing::MemoryWrite& w) {
  std::vector<uint16_t> entries(w.bytes.size() / 2);
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = static_cast<uint16_t>(w.bytes[2 * i] | w.bytes[2 * i + 1] << 8);
  return entries;
}

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport_.ProbeDevice());
    ASSERT_TRUE(chip_.Initialise(0x0609));
    dev_.memory.clear();
    dev_.writes.clear();
    dev_.reads.clear();
  }

  RegisterBus bus_;
  RegisterChip& dev_ = bus_.chip();
  Transport transport_{bus_};
  FakeClock clock_;
  Chip chip_{transport_, clock_};
};

// ---------------------------------------------------------------------------------------------
// Page set-ups: timing in ticks of the float clock, window, line count, filter, motor period.

struct PageCase {
  const char* name;
  uint16_t resolution;
  bool oneChannel;
  uint8_t channel;
  uint32_t linePeriod, red, green, blue;
  uint32_t lineCount;
  uint32_t channelsMinus1;
  uint32_t filter;
  uint64_t motorPeriod;
  uint32_t pixelOffset;
  uint32_t bytesPerLine;
  uint32_t postFeed, maximumLines, bufferWords;
  milliseconds settle;
};

const PageCase kPages[] = {
    {"colour600", 600, false, 0, 3749, 2624, 2624, 1499, 196605, 2, 0, 22494, 36, 7380, 3 * 426,
     3 * 21600, 307, milliseconds(3)},
    {"greyGreen600", 600, true, 1, 3749, 2624, 2624, 1499, 65535, 0, 2, 7498, 36, 2460, 426, 21600,
     307, milliseconds(1)},
    {"greyRed600", 600, true, 0, 3749, 2624, 2624, 1499, 65535, 0, 1, 7498, 36, 2460, 426, 21600,
     307, milliseconds(1)},
    {"greyBlue600", 600, true, 2, 3749, 2624, 2624, 1499, 65535, 0, 3, 7498, 36, 2460, 426, 21600,
     307, milliseconds(1)},
    {"colour300", 300, false, 0, 1874, 1312, 1312, 749, 196605, 2, 0, 5622, 34, 3690, 3 * 213,
     3 * 10800, 153, milliseconds(2)},
};

class PageSetUp : public ChipTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageSetUp, WritesTheRecipe) {
  const PageCase& c = GetParam();
  const ChipSettings s = pageSettings(c.resolution, c.oneChannel, c.channel);
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));

  EXPECT_EQ(dev_.value(reg::kLinePeriod, 3), c.linePeriod);
  EXPECT_EQ(dev_.value(reg::kExposureRed, 3), c.red);
  EXPECT_EQ(dev_.value(reg::kExposureGreen, 3), c.green);
  EXPECT_EQ(dev_.value(reg::kExposureBlue, 3), c.blue);
  EXPECT_EQ(dev_.value(reg::kResolution, 2), 1200u);
  EXPECT_EQ(dev_.value(reg::kLineCount, 3), c.lineCount);
  EXPECT_EQ(dev_.bits(reg::kChannels, 0, 4), c.channelsMinus1);
  EXPECT_EQ(dev_.bits(reg::kFilter, 4, 4), c.filter);
  EXPECT_EQ(chip_.motorPeriod(), c.motorPeriod);
  EXPECT_EQ(chip_.bytesPerLine(), c.bytesPerLine);
  // The line period goes out twice: 1 first, then the ticks, each in one transfer.
  EXPECT_EQ(dev_.history(reg::kLinePeriod, 3), (std::vector<uint32_t>{1, c.linePeriod}));

  // The window is `pixels` sensor pixels wide after the timing set's offset.
  EXPECT_EQ(dev_.value(reg::kPixelOffset, 2), c.pixelOffset);
  EXPECT_EQ(dev_.value(reg::kPixelStart, 3), s.pixelStart / s.stepDivider + c.pixelOffset);
  EXPECT_EQ(dev_.value(reg::kPixelEnd, 3) - dev_.value(reg::kPixelStart, 3), s.pixels);

  // Sheet-fed page end.
  EXPECT_EQ(dev_.value(reg::kFeedLength, 3), 21600u);
  EXPECT_EQ(dev_.value(0x40, 3), 0u);
  EXPECT_EQ(dev_.value(reg::kPostFeedLines, 2), c.postFeed);
  EXPECT_EQ(dev_.value(reg::kMaximumLines, 3), c.maximumLines);
  EXPECT_EQ(dev_.value(reg::kBufferWords, 3), c.bufferWords);
  EXPECT_EQ(dev_.value(reg::kZModuloStart, 3), 0u);
  EXPECT_EQ(dev_.value(reg::kZModuloFeed, 3), 0u);
  EXPECT_EQ(dev_.bits(0x0A, 5, 1), 1u);
  EXPECT_EQ(dev_.bits(0x9F, 0, 1), 0u);
  EXPECT_EQ(dev_.bits(0x9F, 3, 1), 0u);

  // Motor on, forward, counted in scan steps; lamp mode; step types 2 and 2.
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kMotorOnBit, 1), 1u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kFastFeedBit, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kBackwardBit, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kLampModeBit, 1), 1u);
  EXPECT_EQ(dev_.value(reg::kStepFields), 0x55u);
  EXPECT_EQ(dev_.value(reg::kStepTypes), 0x09u);
  EXPECT_EQ(dev_.bits(reg::kStepMultiplier, 0, 3), 0u);

  // Three equal segments after the buffer base of 72.
  const std::vector<uint32_t> group{112, 567, 568, 1023};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(dev_.value(static_cast<uint16_t>(reg::kSegments + 8 * g + 2 * i), 2), group[i])
          << "group " << g << " bound " << i;
  EXPECT_EQ(dev_.value(reg::kSegmentsEnable), 1u);

  // The enables end set; the closing bits.
  EXPECT_EQ(dev_.bits(0x19, 0, 1), 1u);
  EXPECT_EQ(dev_.bits(reg::kScanControl, 7, 1), 1u);
  EXPECT_EQ(dev_.bits(reg::kBufferControl, 4, 1), 1u);
  EXPECT_EQ(dev_.bits(0x3A, 2, 1), 1u);
  EXPECT_EQ(dev_.bits(0x35, 1, 1), 1u);
  EXPECT_EQ(dev_.bits(0x5F, 0, 3), 1u);
  EXPECT_EQ(dev_.value(0x0D), 5u);
  EXPECT_EQ(dev_.bits(reg::kSampleFormat, 0, 3), 0u);

  // One line period per channel to settle, not busy-waited.
  EXPECT_EQ(clock_.sleeps, std::vector<milliseconds>{c.settle});
}

INSTANTIATE_TEST_SUITE_P(Pages, PageSetUp, ::testing::ValuesIn(kPages), caseName);

TEST_F(ChipTest, TimingSetAndFrontEndDefaultsFollowTheStepDivider) {
  struct Case {
    uint8_t divider;
    uint8_t reg20;
    uint32_t offset;
  };
  for (const Case c : {Case{1, 0x08, 38}, Case{2, 0x06, 36}, Case{4, 0x04, 34}}) {
    ChipSettings s = pageSettings(600, false);
    s.stepDivider = c.divider;
    dev_.writes.clear();
    ASSERT_TRUE(chip_.Api_SetScanParameter(s)) << int(c.divider);
    EXPECT_EQ(dev_.value(0x20), c.reg20);
    EXPECT_EQ(dev_.value(0x16), 0x91u);
    EXPECT_EQ(dev_.value(0x5A), 0x31u);
    EXPECT_EQ(dev_.value(0x7B, 2), 0xFFFFu);
    EXPECT_EQ(dev_.value(reg::kPixelOffset, 2), c.offset);
    // The nine front-end writes.
    const auto afe = dev_.afeWrites();
    EXPECT_EQ(afe, (std::vector<std::pair<uint32_t, uint32_t>>{{0x01, 0x35},
                                                               {0x02, 0x88},
                                                               {0x03, 0x02},
                                                               {0x20, 0x80},
                                                               {0x21, 0x80},
                                                               {0x22, 0x80},
                                                               {0x28, 0xA0},
                                                               {0x29, 0xA0},
                                                               {0x2A, 0xA0}}));
  }
}

TEST_F(ChipTest, RefusesSettingsWithoutTimingOrWindow) {
  const std::vector<std::pair<const char*, std::function<void(ChipSettings&)>>> cases{
      {"divider 3", [](ChipSettings& s) { s.stepDivider = 3; }},
      {"divider 0", [](ChipSettings& s) { s.stepDivider = 0; }},
      {"resolution 0", [](ChipSettings& s) { s.xRes = 0; }},
      {"line period 0", [](ChipSettings& s) { s.linePeriod = 0; }},
      // 374 ticks a line at 300 dpi along the feed on one channel: 10026 steps/s, beyond the
      // fast profile's 9019.
      {"too fast for the motor",
       [](ChipSettings& s) {
         s.oneChannel = true;
         s.yRes = 300;
         s.linePeriod = 0.1f;
       }},
  };
  for (const auto& [name, change] : cases) {
    ChipSettings s = pageSettings(600, false);
    change(s);
    EXPECT_FALSE(chip_.Api_SetScanParameter(s)) << name;
  }
}

// A calibration pass is a plain scan: no page end, and the Z modulo of the motor's ramps.
TEST_F(ChipTest, PlainScanWritesZModuloOfTheRamps) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(passSettings(600, 2464, 100)));
  EXPECT_EQ(dev_.value(reg::kLineCount, 3), 300u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kLampModeBit, 1), 0u);
  // Without a page end, the feed register keeps the (empty) feed before the window.
  EXPECT_EQ(dev_.value(reg::kFeedLength, 3), 0u);
  EXPECT_EQ(dev_.value(reg::kBufferWords, 3), static_cast<uint32_t>(2464 * 3 / 2.0 / 2 * 2 / 4));

  const testing::MemoryWrite* table = dev_.memoryAt(reg::kScanTableAddress[0]);
  ASSERT_NE(table, nullptr);
  uint64_t sum = 0;
  for (uint16_t e : tableOf(*table)) sum += e;
  const uint64_t last = tableOf(*table).back();
  const uint64_t modulus = 3 * 3749;
  EXPECT_EQ(dev_.value(reg::kZModuloStart, 3), ((80 - 1) * last + sum) % modulus);
  EXPECT_EQ(dev_.value(reg::kZModuloFeed, 3), (sum - last) % modulus);
}

TEST_F(ChipTest, FeedBeforeTheWindowUsesFastStepsWhenItLeavesRoomForTheRamps) {
  ChipSettings s = passSettings(600, 2464, 10);
  s.yStart = 4 * 2000;  // 2000 steps
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));
  const uint32_t scanRamp = dev_.value(reg::kScanTableLength[0], 2) / 2;
  const uint32_t fastRamp = dev_.value(reg::kFastTableLength[0], 2) / 2;
  EXPECT_EQ(dev_.value(reg::kFeedStart, 2), 2u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kFastFeedBit, 1), 1u);
  EXPECT_EQ(dev_.value(reg::kFeedLength, 3), (2000 - 2 * fastRamp - scanRamp - 1) * 2);

  s.yStart = 4 * 10;  // too short for the ramps: scan steps past the scan ramp, at least 0
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kFastFeedBit, 1), 0u);
  EXPECT_EQ(dev_.value(reg::kFeedLength, 3), 10 > scanRamp ? (10 - scanRamp) * 2 : 0u);
}

// ---------------------------------------------------------------------------------------------
// Slope tables.

TEST_F(ChipTest, ColourPageRampsOnTheSlowProfile) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(pageSettings(600, false)));
  // 1e6 / tick / 22494 = 166.7 steps/s: the slow profile's 5 ... 150, the target, padded to 12.
  const std::vector<double> below{5, 23, 41, 60, 78, 96, 115, 132, 150};
  for (std::size_t t = 0; t < 3; ++t) {
    const testing::MemoryWrite* w = dev_.memoryAt(reg::kScanTableAddress[t]);
    ASSERT_NE(w, nullptr);
    const std::vector<uint16_t> entries = tableOf(*w);
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(dev_.value(reg::kScanTableLength[t], 2), 12u);
    for (std::size_t i = 0; i < below.size(); ++i) EXPECT_EQ(entries[i], stepTicks(below[i])) << i;
    EXPECT_NEAR(entries[9], 22494 / 2, 1);
    EXPECT_EQ(entries[10], entries[9]);
    EXPECT_EQ(entries[11], entries[9]);
  }
  // The fast-feed tables ramp on the slow profile up to 1500 steps/s.
  for (std::size_t t = 0; t < 2; ++t) {
    const testing::MemoryWrite* w = dev_.memoryAt(reg::kFastTableAddress[t]);
    ASSERT_NE(w, nullptr);
    const std::vector<uint16_t> entries = tableOf(*w);
    EXPECT_EQ(dev_.value(reg::kFastTableLength[t], 2), entries.size());
    EXPECT_EQ(entries.size() % 4, 0u);
    EXPECT_EQ(entries.back(), stepTicks(1500));
  }
}

TEST_F(ChipTest, NineEntryTableIsPaddedToTwelve) {
  // Slow profile entries below 140 steps/s: 5 ... 132, eight of them, then the target.
  ASSERT_TRUE(chip_.BuildSlopeTable(Chip::SlopeTable::Scan, motorProfile(MotorProfile::Slow),
                                    140.0f, 2, 1));
  const testing::MemoryWrite* w = dev_.memoryAt(reg::kScanTableAddress[2]);
  ASSERT_NE(w, nullptr);
  const std::vector<uint16_t> entries = tableOf(*w);
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[8], stepTicks(140.0));
  for (std::size_t i = 9; i < 12; ++i) EXPECT_EQ(entries[i], entries[8]);
  uint64_t sum = 0;
  for (uint16_t e : entries) sum += e;
  EXPECT_EQ(chip_.stepSum(), sum);
  EXPECT_EQ(chip_.lastStep(), entries.back());
  for (uint16_t r : reg::kScanTableLength) EXPECT_EQ(dev_.value(r, 2), 12u);

  // With a step multiplier of 4 every entry is a quarter, the sums count it back in.
  ASSERT_TRUE(chip_.BuildSlopeTable(Chip::SlopeTable::Scan, motorProfile(MotorProfile::Slow),
                                    140.0f, 2, 4));
  EXPECT_EQ(tableOf(*dev_.memoryAt(reg::kScanTableAddress[0]))[8], stepTicks(140.0, 4));
  EXPECT_EQ(chip_.lastStep(), 4u * stepTicks(140.0, 4));
}

TEST_F(ChipTest, ScanTableFailsBeyondItsProfileButFastTableDoesNot) {
  const auto slow = motorProfile(MotorProfile::Slow);
  EXPECT_FALSE(chip_.BuildSlopeTable(Chip::SlopeTable::Scan, slow, 2097.0f, 2, 1));
  EXPECT_TRUE(dev_.memory.empty());
  EXPECT_TRUE(chip_.BuildSlopeTable(Chip::SlopeTable::Fast, slow, 2097.0f, 2, 1));
  // All 510 entries, the target, padded to 512.
  EXPECT_EQ(dev_.value(reg::kFastTableLength[0], 2), 512u);
}

TEST(MotorProfiles, HaveTheMotorsFirstAndLastValuesAndRiseSmoothly) {
  for (const MotorProfileShape* shape : {&kFastProfileShape, &kSlowProfileShape}) {
    const auto profile =
        motorProfile(shape == &kFastProfileShape ? MotorProfile::Fast : MotorProfile::Slow);
    ASSERT_EQ(profile.size(), shape->entries);
    for (std::size_t i = 0; i < shape->first.size(); ++i) EXPECT_EQ(profile[i], shape->first[i]);
    for (std::size_t i = 0; i < shape->last.size(); ++i)
      EXPECT_EQ(profile[profile.size() - shape->last.size() + i], shape->last[i]);
    // Ascending, with an acceleration that eases off: no step is larger than the largest
    // step among the first values, none is zero.
    float largest = 0;
    for (std::size_t i = 1; i < shape->first.size(); ++i)
      largest = std::max(largest, shape->first[i] - shape->first[i - 1]);
    for (std::size_t i = 1; i < profile.size(); ++i) {
      EXPECT_GT(profile[i], profile[i - 1]) << i;
      EXPECT_LE(profile[i] - profile[i - 1], largest) << i;
    }
  }
}

TEST(MotorProfiles, SlowProfileUpToAndIncluding2095) {
  EXPECT_EQ(scanProfileFor(2095.0f), MotorProfile::Slow);
  EXPECT_EQ(scanProfileFor(std::nextafter(2095.0f, 3000.0f)), MotorProfile::Fast);
  EXPECT_EQ(scanProfileFor(166.7f), MotorProfile::Slow);
}

// Line periods of 1789 and 1790 ticks on one channel at 300 dpi along the feed give target
// speeds of 2096.1 and 2094.97 steps/s.
TEST_F(ChipTest, TargetSpeedAroundTheProfileLimitPicksTheProfile) {
  struct Case {
    uint32_t ticks;
    MotorProfile profile;
  };
  for (const Case c : {Case{1789, MotorProfile::Fast}, Case{1790, MotorProfile::Slow}}) {
    ChipSettings s = pageSettings(600, true, 1);
    s.yRes = 300;
    s.linePeriod = static_cast<float>((c.ticks + 0.5) * 0.26666668 / 1000);
    dev_.memory.clear();
    ASSERT_TRUE(chip_.Api_SetScanParameter(s)) << c.ticks;
    ASSERT_EQ(chip_.lineTicks(), c.ticks);
    ASSERT_EQ(chip_.motorPeriod(), c.ticks);
    const float target = static_cast<float>(1e6 / 0.26666668f / c.ticks);
    std::size_t below = 0;
    for (float v : motorProfile(c.profile)) below += v < target ? 1 : 0;
    const std::size_t expected = (below + 1 + 3) / 4 * 4;
    EXPECT_EQ(dev_.value(reg::kScanTableLength[0], 2), expected) << c.ticks;
    EXPECT_EQ(tableOf(*dev_.memoryAt(reg::kScanTableAddress[0])).size(), expected);
  }
}

TEST_F(ChipTest, StepMultiplierFollowsTheMotorPeriod) {
  struct Case {
    uint8_t linesPerStepMinus1;
    uint32_t multiplier;
    uint32_t code;
  };
  // Colour at 600 dpi: Q = 22494 x lines per step.
  for (const Case c : {Case{0, 1, 0}, Case{2, 2, 1}, Case{5, 4, 2}, Case{11, 8, 3}, Case{23, 16, 4},
                       Case{31, 16, 4}}) {
    ChipSettings s = pageSettings(600, false);
    s.motorLinesPerStep = c.linesPerStepMinus1;
    ASSERT_TRUE(chip_.Api_SetScanParameter(s)) << int(c.linesPerStepMinus1);
    EXPECT_EQ(chip_.stepMultiplier(), c.multiplier) << int(c.linesPerStepMinus1);
    EXPECT_EQ(dev_.bits(reg::kStepMultiplier, 0, 3), c.code);
    EXPECT_EQ(dev_.bits(reg::kLinesPerStep, 0, 5), c.linesPerStepMinus1);
  }
}

// ---------------------------------------------------------------------------------------------
// Start, reads, stop.

TEST_F(ChipTest, StartDumpsEveryRegisterThenStartsScanAndMotor) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(pageSettings(600, false)));
  dev_.reads.clear();
  dev_.writes.clear();
  ASSERT_TRUE(chip_.ChipStartScan());
  ASSERT_GE(dev_.reads.size(), 288u);
  for (uint16_t r = 0x001; r <= 0x11F; ++r) EXPECT_EQ(dev_.reads[r - 1], r);
  // Then the status poll (0x101), the scan bit (bit 0 of 0x01) and motor go (0xFF to 0x0F).
  EXPECT_EQ(dev_.reads[287], 0x101);
  EXPECT_EQ(dev_.bits(0x01, 0, 1), 1u);
  ASSERT_EQ(dev_.writes.size(), 2u);
  EXPECT_EQ(dev_.writes[1].reg, 0x0F);
  EXPECT_EQ(dev_.writes[1].value, 0xFF);
  EXPECT_EQ(chip_.pageEndLine(), 0xFFFFFFu) << "the page end is not known yet";
}

// Messages for the developer go to the trace sink when it is on, never to standard output.
TEST_F(ChipTest, HardwareMessagesGoToTheTraceSinkOnly) {
  const std::string file = ::testing::TempDir() + "chip_test_trace.txt";
  std::remove(file.c_str());
  ::setenv("ORV450_TRACE", "1", 1);
  ::setenv("ORV450_TRACE_FILE", file.c_str(), 1);
  platform::traceReload();
  ::testing::internal::CaptureStdout();
  dev_.regs[0x11F] = 0xAB;
  const bool ok = chip_.Api_SetScanParameter(pageSettings(600, false)) && chip_.ChipStartScan();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("ORV450_TRACE");
  ::unsetenv("ORV450_TRACE_FILE");
  platform::traceReload();
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "");
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find(" TG Line period 3749 , 1.000000\n"), std::string::npos);
  EXPECT_NE(text.str().find("reg0x0001 = 0x"), std::string::npos);
  EXPECT_NE(text.str().find("reg0x011f = 0xab \n"), std::string::npos);
  std::remove(file.c_str());
}

// Fills every image read with planar colour lines: sample s of channel c of pixel p is
// 10 x (c + 1) + p, two bytes (value, line number) with 16-bit samples.
void planarLines(RegisterChip& dev, std::size_t pixels, std::size_t sampleBytes) {
  dev.image = [=](std::span<uint8_t> data) {
    const std::size_t line = 3 * pixels * sampleBytes;
    for (std::size_t l = 0; l < data.size() / line; ++l)
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < pixels; ++p)
          for (std::size_t b = 0; b < sampleBytes; ++b)
            data[l * line + (c * pixels + p) * sampleBytes + b] =
                static_cast<uint8_t>(b == 0 ? 10 * (c + 1) + p : l);
  };
}

TEST_F(ChipTest, ColourLinesLeavePlanarAndArriveInterleaved) {
  for (const uint8_t bits : {uint8_t{8}, uint8_t{16}}) {
    ChipSettings s = passSettings(600, 4, 2);
    s.bitsPerChannel = bits;
    ASSERT_TRUE(chip_.Api_SetScanParameter(s));
    ASSERT_TRUE(chip_.ChipStartScan());
    const std::size_t sample = bits / 8;
    planarLines(dev_, 4, sample);
    std::vector<uint8_t> buffer(2 * 12 * sample);
    bool open = true;
    ASSERT_EQ(chip_.ChipReadLines(buffer, 2, open), Chip::ReadResult::Read);
    EXPECT_FALSE(open);  // no page end outside sheet mode
    for (std::size_t l = 0; l < 2; ++l)
      for (std::size_t p = 0; p < 4; ++p)
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t b = 0; b < sample; ++b)
            EXPECT_EQ(buffer[l * 12 * sample + (p * 3 + c) * sample + b],
                      b == 0 ? 10 * (c + 1) + p : l)
                << int(bits) << "-bit line " << l << " pixel " << p << " channel " << c;
  }
}

TEST_F(ChipTest, OneChannelLinesPassUnchanged) {
  ChipSettings s = pageSettings(600, true, 1, 0, 1);  // 6 pixels
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));
  ASSERT_TRUE(chip_.ChipStartScan());
  std::vector<uint8_t> buffer(3 * 6);
  bool open = false;
  ASSERT_EQ(chip_.ChipReadLines(buffer, 3, open), Chip::ReadResult::Read);
  EXPECT_TRUE(open);
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i);
}

TEST_F(ChipTest, SheetPageEndsAtScanCountPlusPostFeedThenReportsCompleteWithoutTransfer) {
  ChipSettings s = pageSettings(600, false, 0, 0, 1);  // 6 pixels, 18 bytes a line
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));
  ASSERT_TRUE(chip_.ChipStartScan());
  // The page ends on the third read: 1000 chip lines scanned, 1278 post-feed lines (426 x 3).
  int pageQueries = 0;
  dev_.onRead = [&](uint16_t r, std::size_t) -> std::optional<uint32_t> {
    if (r == reg::kPageCount) return ++pageQueries >= 3 ? 0xC1 : 0xC0;  // low 6 bits count
    return std::nullopt;
  };
  dev_.scanCount = 1000;
  const uint32_t endLine = (1000 + 1278 + 2) / 3;  // 760, rounded up per colour line

  std::vector<uint8_t> buffer(20 * 18);
  std::vector<bool> opens;
  uint32_t lines = 0;
  for (;;) {
    bool open = true;
    const Chip::ReadResult r = chip_.ChipReadLines(buffer, 20, open);
    if (r == Chip::ReadResult::PageComplete) break;
    ASSERT_EQ(r, Chip::ReadResult::Read);
    opens.push_back(open);
    lines += 20;
    ASSERT_LT(lines, 2000u);
  }
  EXPECT_EQ(opens.size(), 38u);  // 760 lines in reads of 20
  EXPECT_EQ(opens[0], true);
  EXPECT_EQ(opens[1], true);
  EXPECT_EQ(opens[2], false);
  EXPECT_EQ(opens.back(), false);
  EXPECT_EQ(chip_.scanCount(), 1000u);
  EXPECT_TRUE(chip_.pageEndSeen());
  EXPECT_EQ(chip_.pageEndLine(), endLine);
  EXPECT_EQ(chip_.linesRead(), 760u);
  EXPECT_EQ(pageQueries, 3);  // not asked again once the end is known
  EXPECT_EQ(dev_.gpioWrites.back(), (std::pair<uint16_t, uint32_t>{6, 0x01100000}));

  const std::size_t transfers = dev_.transfers;
  bool open = true;
  EXPECT_EQ(chip_.ChipReadLines(buffer, 20, open), Chip::ReadResult::PageComplete);
  EXPECT_EQ(dev_.transfers, transfers);

  // The next page starts afresh.
  ASSERT_TRUE(chip_.ChipStartScan());
  EXPECT_FALSE(chip_.pageEndSeen());
  EXPECT_EQ(chip_.linesRead(), 0u);
}

TEST_F(ChipTest, ReadFailsOnShortBufferOrFailedTransfer) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(passSettings(600, 4, 2)));
  std::vector<uint8_t> buffer(2 * 12 - 1);
  bool open = true;
  const std::size_t transfers = dev_.transfers;
  EXPECT_EQ(chip_.ChipReadLines(buffer, 2, open), Chip::ReadResult::Failed);
  EXPECT_EQ(dev_.transfers, transfers);
  buffer.resize(2 * 12);
  dev_.failNext(3, usb::Status::Stall);  // the bulk read after the bytes waiting and its header
  EXPECT_EQ(chip_.ChipReadLines(buffer, 2, open), Chip::ReadResult::Failed);
}

// The chip does not hold the motor for the host: a line scanned while its image buffer has no
// room is dropped and still counted. The buffer is what the buffer pages 10, 16, 22 leave of the
// 8 MiB buffer memory: pages 28 to 1023, 8 159 232 bytes. A read with less than a line of room
// left reports the loss and reads nothing.
TEST_F(ChipTest, AReadFindingTheImageBufferFullReportsLostLines) {
  constexpr uint32_t kImageBuffer = (1024 - 28) * 8192;
  ASSERT_TRUE(chip_.Api_SetScanParameter(passSettings(600, 4, 2)));
  const uint32_t lineBytes = chip_.bytesPerLine();
  ASSERT_EQ(lineBytes, 12u);
  struct Case {
    uint32_t waiting;
    Chip::ReadResult result;
  };
  const Case cases[] = {
      {0, Chip::ReadResult::Read},
      {kImageBuffer - 12, Chip::ReadResult::Read},  // room for one more line
      {kImageBuffer - 11, Chip::ReadResult::LinesLost},
      {kImageBuffer / 12 * 12, Chip::ReadResult::LinesLost},  // every whole line held
  };
  std::vector<uint8_t> buffer(2 * 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    dev_.onRead = [&](uint16_t r, std::size_t width) -> std::optional<uint32_t> {
      if (r == reg::kDataAvailable && width == 4) return c.waiting;
      return std::nullopt;
    };
    const std::size_t imageReads = dev_.imageReads;
    bool open = true;
    EXPECT_EQ(chip_.ChipReadLines(buffer, 2, open), c.result);
    EXPECT_EQ(dev_.imageReads - imageReads, c.result == Chip::ReadResult::Read ? 1u : 0u);
  }
  dev_.readFails = [](uint16_t r) { return r == reg::kDataAvailable; };
  bool open = true;
  EXPECT_EQ(chip_.ChipReadLines(buffer, 2, open), Chip::ReadResult::Failed);
}

TEST_F(ChipTest, StopClearsTheScanAndReadsBackTheFrontEnd) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(pageSettings(600, false)));
  ASSERT_TRUE(chip_.ChipStartScan());
  dev_.reads.clear();
  ASSERT_TRUE(chip_.ChipStopScan());
  EXPECT_EQ(dev_.bits(reg::kScanControl, reg::kScanBit, 1), 0u);
  EXPECT_EQ(dev_.bits(0xB8, 3, 3), 0u);
  EXPECT_EQ(dev_.bits(0xBA, 7, 1), 0u);
  EXPECT_EQ(dev_.bits(0x3A, 2, 1), 0u);
  EXPECT_EQ(dev_.bits(0x35, 1, 1), 0u);
  EXPECT_EQ(dev_.bits(0x5F, 0, 3), 0u);
  std::vector<uint32_t> addresses;
  for (uint32_t a : dev_.history(reg::kAfeReadAddress)) addresses.push_back(a);
  EXPECT_EQ(addresses,
            (std::vector<uint32_t>{0x01, 0x02, 0x03, 0x20, 0x21, 0x22, 0x28, 0x29, 0x2A}));
  EXPECT_EQ(dev_.readsOf(reg::kAfeReadHigh), 9u);
  EXPECT_EQ(dev_.readsOf(reg::kAfeReadLow), 9u);
}

// A failed transfer anywhere in the stop must not leave the chip scanning: whatever fails
// before it, the scan bit is cleared, nothing but that follows the failure, and the result is
// that of clearing the scan bit.
TEST_F(ChipTest, StopClearsTheScanBitWhateverFailsBeforeIt) {
  ASSERT_TRUE(chip_.Api_SetScanParameter(pageSettings(600, false)));
  ASSERT_TRUE(chip_.ChipStartScan());
  const std::size_t before = dev_.transfers;
  ASSERT_TRUE(chip_.ChipStopScan());
  const std::size_t count = dev_.transfers - before;
  ASSERT_GT(count, 10u) << "clean-up, front-end read-back and the scan bit";
  for (std::size_t k = 1; k <= count; ++k) {
    SCOPED_TRACE(::testing::Message() << "transfer " << k << " of " << count << " fails");
    ASSERT_TRUE(chip_.ChipStartScan());
    ASSERT_EQ(dev_.bits(reg::kScanControl, reg::kScanBit, 1), 1u);
    dev_.writes.clear();
    dev_.failNext(k);
    const std::size_t failing = dev_.failAt;
    const bool scanBitFails = k == count;
    EXPECT_EQ(chip_.ChipStopScan(), !scanBitFails);
    EXPECT_LE(dev_.transfers - failing, 1u) << "only the scan bit after a failure";
    if (!scanBitFails) {
      EXPECT_EQ(dev_.bits(0x01, 0, 1), 0u);
      ASSERT_FALSE(dev_.writes.empty());
      EXPECT_EQ(dev_.writes.back().reg, 0x01) << "the scan bit comes last";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Waits: the status register's phases and the 60 s limit on the chip's clock.

struct WaitCase {
  const char* name;
  bool motor;  // WaitMotorIdle, else WaitScanData
  // Status answers by poll number (0-based), and the data count by poll number.
  std::function<uint8_t(int)> status;
  std::function<uint32_t(int)> available;
  bool result;
  bool timesOut;
};

const WaitCase kWaits[] = {
    {"data ready at once", false, [](int) { return 0x10; }, nullptr, true, false},
    {"data ready after filling", false, [](int n) { return n < 5 ? 0x40 : 0x10; }, nullptr, true,
     false},
    {"filling ends, then data counted", false, [](int n) { return n < 5 ? 0x40 : 0x00; },
     [](int n) { return n < 3 ? 0u : 4096u; }, true, false},
    {"chip keeps filling", false, [](int) { return 0x40; }, nullptr, false, true},
    {"data never counted", false, [](int) { return 0x00; }, [](int) { return 0u; }, false, true},
    {"motor stops", true, [](int n) { return n < 7 ? 0x01 : 0x00; }, nullptr, true, false},
    {"motor stalled", true, [](int) { return 0x01; }, nullptr, false, true},
};

class Waits : public ChipTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Waits, EndWithinTheLimit) {
  const WaitCase& c = GetParam();
  int statusPolls = 0;
  int countPolls = 0;
  dev_.onRead = [&](uint16_t r, std::size_t width) -> std::optional<uint32_t> {
    if (r == reg::kStatus && width == 1) return c.status(statusPolls++);
    if (r == reg::kDataAvailable && width == 4 && c.available) return c.available(countPolls++);
    return std::nullopt;
  };
  clock_.step = milliseconds(7);
  const bool ok = c.motor ? chip_.WaitMotorIdle() : chip_.WaitScanData();
  EXPECT_EQ(ok, c.result);
  if (c.timesOut) {
    EXPECT_GE(clock_.elapsed(), milliseconds(60000));
    EXPECT_LE(clock_.elapsed(), milliseconds(60000 + 30));
  } else {
    EXPECT_LT(clock_.elapsed(), milliseconds(1000));
  }
}

INSTANTIATE_TEST_SUITE_P(Chip, Waits, ::testing::ValuesIn(kWaits), caseName);

TEST_F(ChipTest, WaitsFailAtOnceOnAFailedRead) {
  for (const bool motor : {true, false}) {
    dev_.failNext(1, usb::Status::NoDevice);
    const auto before = clock_.elapsed();
    EXPECT_FALSE(motor ? chip_.WaitMotorIdle() : chip_.WaitScanData());
    EXPECT_LT(clock_.elapsed() - before, milliseconds(10));
  }
}

// ---------------------------------------------------------------------------------------------
// Every failed transfer ends the sequence: nothing is sent after it and the result is failure.

struct SequenceCase {
  const char* name;
  std::function<void(Scanner&)> prepare;
  std::function<bool(Scanner&)> run;
};

const SequenceCase kSequences[] = {
    {"set-up of a page", [](Scanner&) {},
     [](Scanner& s) { return s.chip().Api_SetScanParameter(pageSettings(600, false)); }},
    {"set-up of a pass", [](Scanner&) {},
     [](Scanner& s) { return s.chip().Api_SetScanParameter(passSettings(300, 1232, 100)); }},
    {"start", [](Scanner& s) { s.chip().Api_SetScanParameter(pageSettings(300, false)); },
     [](Scanner& s) { return s.chip().ChipStartScan(); }},
    {"initialisation", [](Scanner&) {}, [](Scanner& s) { return s.chip().Initialise(0x0609); }},
    {"sheet read at the page end",
     [](Scanner& s) {
       s.chip().Api_SetScanParameter(pageSettings(600, true, 1, 0, 1));
       s.chip().ChipStartScan();
     },
     [](Scanner& s) {
       std::vector<uint8_t> b(6);
       bool open = true;
       return s.chip().ChipReadLines(b, 1, open) == Chip::ReadResult::Read;
     }},
    {"motor move", [](Scanner&) {}, [](Scanner& s) { return s.Dev_MotorMove(true, 189, true); }},
    {"feed-out", [](Scanner&) {}, [](Scanner& s) { return s.Dev_FeedOutPaper(true, 900); }},
    {"front end", [](Scanner&) {},
     [](Scanner& s) { return s.SetAfeGains(1, 2, 3) && s.SetAfeOffsets(4, 5, 6); }},
};

class FailedTransfer : public ::testing::TestWithParam<SequenceCase> {
 protected:
  // A scanner open and initialised, its page count at 1 (the sheet page end is due) and no
  // card at the sensor.
  struct Rig {
    RegisterBus bus;
    Transport transport{bus};
    FakeClock clock;
    Tracer trace{"liborv450.so", true};
    Scanner scanner{transport, trace, clock};

    explicit Rig(const SequenceCase& c) {
      EXPECT_TRUE(scanner.Dev_OpenDevice());
      bus.chip().scanCount = 5;
      bus.chip().onRead = [](uint16_t r, std::size_t) -> std::optional<uint32_t> {
        if (r == reg::kPageCount) return 1;
        return std::nullopt;
      };
      c.prepare(scanner);
    }
  };
};

TEST_P(FailedTransfer, EndsTheSequence) {
  const SequenceCase& c = GetParam();
  std::size_t count = 0;
  {
    Rig rig(c);
    const std::size_t before = rig.bus.chip().transfers;
    ASSERT_TRUE(c.run(rig.scanner));
    count = rig.bus.chip().transfers - before;
  }
  ASSERT_GT(count, 0u);
  for (std::size_t k = 1; k <= count; ++k) {
    Rig rig(c);
    rig.bus.chip().failNext(k);
    const std::size_t failing = rig.bus.chip().failAt;
    EXPECT_FALSE(c.run(rig.scanner)) << "transfer " << k << " of " << count;
    EXPECT_EQ(rig.bus.chip().transfers, failing) << "transfer " << k << " of " << count;
  }
}

INSTANTIATE_TEST_SUITE_P(Hardware, FailedTransfer, ::testing::ValuesIn(kSequences), caseName);

}  // namespace
}  // namespace orvel::device
