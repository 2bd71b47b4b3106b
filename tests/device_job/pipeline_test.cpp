// The line pipeline's own steps: software shading with its division table, the tone tables over
// the sensor response curves, and the line ring's sizes. (The calibration load of a page window
// is tested with the calibration file, tests/calibration.)
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "core/job/device_tuning.h"
#include "core/job/line_ring.h"
#include "core/pipeline/response_curves.h"
#include "core/pipeline/software_shading.h"
#include "core/pipeline/tone_tables.h"
#include "orvel/imaging/line_ops.h"
#include "orvel/test/temp_dir.h"

namespace orvel::device {
namespace {

// Starting std::iota at 0 over the 256 entries gives t[i] == i, so a table built here passes every
// shaded value through unchanged.
ToneTable identity() {
  ToneTable t{};
  std::iota(t.begin(), t.end(), 0);
  return t;
}

// Tone tables that tell the colours apart: red adds 1, green 2, blue 3 (cut at 255).
ToneTables markedTones() {
  ToneTables tones{identity(), identity(), identity()};
  for (int i = 0; i < 256; ++i) {
    // std::min caps the sum before the narrowing cast, so input 254 plus 2 gives 255 rather than
    // wrapping to 0.
    tones.red[i] = static_cast<uint8_t>(std::min(i + 1, 255));
    tones.green[i] = static_cast<uint8_t>(std::min(i + 2, 255));
    tones.blue[i] = static_cast<uint8_t>(std::min(i + 3, 255));
  }
  return tones;
}

// Every pixel of each colour's white and black arrays gets the same level; the tests then
// overwrite single pixels to tell them apart.
ShadingArrays levels(uint8_t white, uint8_t black) {
  ShadingArrays a;
  for (auto& l : a.white) l.fill(white);
  for (auto& l : a.black) l.fill(black);
  return a;
}

// The table is indexed [white][value] and holds value * 250 / white, rounded down and capped at
// 255. For example, 255 at white 200 would be 318 and is capped to 255, and 1 at white 251 rounds
// down to 0. White 0 always gives 0.
TEST(SoftwareShading, DivisionTableScalesByTheWhiteLevelAndCapsAtWhite) {
  SoftwareShading shading;
  const auto* table = shading.divisionTable();
  ASSERT_NE(table, nullptr);
  struct Case {
    unsigned v, w, expected;
  };
  for (const Case c : {Case{0, 0, 0},
                       {255, 0, 0},
                       {100, 200, 125},
                       {200, 200, 250},
                       {255, 200, 255},
                       {1, 251, 0},
                       {1, 250, 1},
                       {255, 255, 250},
                       {3, 1, 255}})
    EXPECT_EQ((*table)[c.w][c.v], c.expected) << "v " << c.v << " w " << c.w;
}

TEST(SoftwareShading, ColourSamplesUseTheirOwnLevelsAndToneTable) {
  ShadingArrays a = levels(200, 4);
  // Pixel 1 has its own levels per colour.
  a.black[0][1] = 10;
  a.white[0][1] = 100;
  a.black[1][1] = 20;
  a.white[1][1] = 50;
  a.black[2][1] = 30;
  a.white[2][1] = 250;
  // The six bytes are two colour pixels of three bytes each. Pixel 0 keeps the defaults of white
  // 200 and black 4, and pixel 1 uses the levels set above.
  std::vector<uint8_t> line = {104, 104, 104, 60, 70, 80};
  SoftwareShading shading;
  // The arguments after the line are pixels per line, line count, bits per pixel and channel, as
  // the short-block case below shows.
  shading.correct(line, 2, 1, 24, 0, a, markedTones());
  // (104 - 4) * 250 / 200 = 125; (60 - 10) * 250 / 100 = 125; (70 - 20) * 250 / 50 = 250;
  // (80 - 30) * 250 / 250 = 50; then each colour's tone table.
  EXPECT_EQ(line, (std::vector<uint8_t>{126, 127, 128, 126, 252, 53}));
}

// Raw 10 and 49 lie below black 50, and raw 50 equals it, so all three give 0. Byte 4, pixel 1's
// green, is (255 - 50) * 250 / 200 = 256, which is capped to 255.
TEST(SoftwareShading, DarkerThanBlackGivesZeroAndNoWhiteLevelGivesZero) {
  ShadingArrays a = levels(200, 50);
  a.white[0][1] = 0;
  std::vector<uint8_t> line = {10, 49, 50, 255, 255, 255};
  SoftwareShading shading;
  shading.correct(line, 2, 1, 24, 0, a, ToneTables{identity(), identity(), identity()});
  EXPECT_EQ(line[0], 0);
  EXPECT_EQ(line[1], 0);
  EXPECT_EQ(line[2], 0);
  EXPECT_EQ(line[3], 0) << "a white level of 0 leaves the pixel black";
  EXPECT_EQ(line[4], 255);
}

TEST(SoftwareShading, OneChannelTakesTheLevelsOfItsColourAndTheSwappedToneTable) {
  ShadingArrays a = levels(200, 0);
  a.black[0].fill(10);  // red
  a.black[1].fill(20);  // green
  a.black[2].fill(30);  // blue
  struct Case {
    ShadingChannel channel;
    uint8_t black;
    int tone;
  };
  // Green takes red's tone table and red green's: the caller's grey settings are in the first
  // tone block.
  for (const Case c : {Case{ShadingChannel::Green, 20, 1}, Case{ShadingChannel::Red, 10, 2},
                       Case{ShadingChannel::Blue, 30, 3}}) {
    std::vector<uint8_t> line(4, 100);
    SoftwareShading shading;
    shading.correct(line, 4, 1, 8, static_cast<uint32_t>(c.channel), a, markedTones());
    // For green, (100 - 20) * 250 / 200 = 100, plus red's tone offset of 1, gives 101.
    const int expected = (100 - c.black) * 250 / 200 + c.tone;
    EXPECT_EQ(line, std::vector<uint8_t>(4, static_cast<uint8_t>(expected)))
        << "channel " << static_cast<int>(c.channel);
  }
}

// Each call has one fault: a depth of 16 bits, channel 3, two 24-bit lines of 4 pixels needing 24
// bytes from 12, or more pixels than the sensor has. The final check shows that none of them wrote
// anything.
TEST(SoftwareShading, UnknownDepthOrChannelOrTooShortABlockLeavesTheDataAlone) {
  const ShadingArrays a = levels(100, 50);
  const ToneTables tones{identity(), identity(), identity()};
  SoftwareShading shading;
  std::vector<uint8_t> line(12, 90);
  const auto before = line;
  shading.correct(line, 4, 1, 16, 0, a, tones);
  shading.correct(line, 4, 1, 8, 3, a, tones);
  shading.correct(line, 4, 2, 24, 0, a, tones);  // two colour lines need 24 bytes
  shading.correct(line, kSensorPixels + 1, 0, 8, 0, a, tones);
  EXPECT_EQ(line, before);
}

TEST(SoftwareShading, IntoAnotherBufferEqualsInPlaceAndReleaseDropsTheTable) {
  const ShadingArrays a = levels(180, 7);
  const ToneTables tones = markedTones();
  std::vector<uint8_t> raw(3 * 50 * 3);
  // i * 37 is cut to 8 bits, which gives a varied pattern across pixels, colours and lines.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> inPlace = raw, copy(raw.size());
  SoftwareShading shading;
  shading.correct(inPlace, 50, 3, 24, 0, a, tones);
  // The shading is run on a separate output buffer, and the result must match the in-place pass
  // byte for byte. The division table built by these calls then stays until release().
  ASSERT_TRUE(shading.correctInto(raw, copy, 50, 3, 24, 0, a, tones));
  EXPECT_EQ(copy, inPlace);
  EXPECT_TRUE(shading.hasDivisionTable());
  shading.release();
  EXPECT_FALSE(shading.hasDivisionTable());
}

TEST(ToneTables, AreTheCallersCurveThroughTheSensorResponse) {
  ScanParameter p{};
  p.red = {0, 0, 100, 255, 0};
  p.green = {0, 50, 100, 255, 0};
  p.blue = {-20, 0, 0, 255, 0};  // gamma 0 means 1.0
  const ToneTables t = buildToneTables(p);
  std::array<uint8_t, 256> curve{};
  // This setting leaves the caller's curve flat, so each entry is the sensor response itself. The
  // other two channels look up the response at curve[i], so the caller's curve is applied first.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t.red[i], kResponseRed[i]) << i;
  // The third field of the channel's setting is passed as the last argument here.
  imaging::CreateGammaTable(curve, 0, 50, 255, 0, 100);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t.green[i], kResponseGreen[curve[i]]) << i;
  imaging::CreateGammaTable(curve, -20, 0, 255, 0, 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t.blue[i], kResponseBlue[curve[i]]) << i;
}

TEST(ResponseCurves, RiseToWhiteWhereTheirListsEnd) {
  struct Case {
    const std::array<uint8_t, 256>* curve;
    int firstWhite;
  };
  for (const Case c : {Case{&kResponseRed, 232}, {&kResponseGreen, 218}, {&kResponseBlue, 193}}) {
    EXPECT_EQ((*c.curve)[0], 0);
    EXPECT_EQ((*c.curve)[c.firstWhite - 1], 254);
    // Every curve starts at 0, never falls, is 254 just before firstWhite and is 255 from there
    // on.
    for (int i = 1; i < 256; ++i) EXPECT_GE((*c.curve)[i], (*c.curve)[i - 1]);
    for (int i = c.firstWhite; i < 256; ++i) EXPECT_EQ((*c.curve)[i], 255);
  }
  // A few entries from the middle of each list.
  EXPECT_EQ(kResponseRed[100], 151);
  EXPECT_EQ(kResponseGreen[100], 153);
  EXPECT_EQ(kResponseBlue[100], 159);
}

TEST(LineRing, SlotsHoldFortyLinesWithinTenMegabytesAndAtMost255) {
  struct Case {
    std::size_t lineBytes;
    uint32_t slots;
  };
  // A slot holds 40 lines, so the number of slots is the memory limit divided by 40 line sizes,
  // capped at 255. For example, 7380-byte colour lines make 295200-byte slots, and 35 of them fit.
  // A line of kMaxBytes still gets one slot.
  for (const Case c : {Case{2460 * 3, 35},
                       {2460, 106},
                       {1230 * 3, 71},
                       {100, 255},
                       {1, 255},
                       {LineRing::kMaxBytes, 1}})
    EXPECT_EQ(LineRing::slotCountFor(c.lineBytes), c.slots) << c.lineBytes;
  EXPECT_EQ(LineRing::create(0), nullptr);
}

TEST(LineRing, ASlotChangesHandsWithItsCountAndWrapsAfterTheLast) {
  // A line size of kMaxBytes / (40 * 3) leaves room for exactly three slots.
  auto ring = LineRing::create(LineRing::kMaxBytes / (LineRing::kSlotLines * 3));
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->slotCount(), 3u);
  // next(2) wraps around: the slot after the last one is 0.
  EXPECT_EQ(ring->next(2), 0u);
  EXPECT_FALSE(ring->anyHeld());
  uint64_t seen = ring->changes();
  ring->publish(2, 20);
  EXPECT_EQ(ring->lines(2), 20u);
  EXPECT_TRUE(ring->anyHeld());
  // A change since `seen` ends the wait at once.
  ring->waitForChange(seen, std::chrono::hours(1));
  ring->giveBack(2, 20);
  EXPECT_EQ(ring->lines(2), 0u);
  EXPECT_EQ(ring->slot(1).size(), 40 * ring->lineBytes()) << "40 lines a slot";
  // The slots lie back to back in one block of memory.
  EXPECT_EQ(ring->slot(1).data(), ring->slot(0).data() + ring->slot(0).size());
}

TEST(DeviceTuning, CurrentComesFromTheSettingsFileClampedWithAResolutionDefault) {
  const orvel::test::TempDir dir("orv-tuning");
  const auto file = dir.path() / "ORV450dr.ini";
  // With no settings file, the default is 3 at 600 dpi and 2 at 300 dpi.
  EXPECT_EQ(readCurrentSetting(file, 600), 3);
  EXPECT_EQ(readCurrentSetting(file, 300), 2);
  struct Case {
    const char* value;
    int32_t current;
  };
  // A value from the file is clamped into 0 to 3, so -4 becomes 0 and 9 becomes 3.
  for (const Case c : {Case{"1", 1}, {"-4", 0}, {"9", 3}, {"0", 0}}) {
    std::ofstream(file) << "[Setting]\nCURRENT=" << c.value << "\n";
    EXPECT_EQ(readCurrentSetting(file, 600), c.current) << c.value;
  }
  // What the older generation writes to register 0x6C, and this one only traces.
  EXPECT_EQ(currentRegisterValue(3, 600), 0x6D);
  EXPECT_EQ(currentRegisterValue(2, 300), 0x59);
  EXPECT_EQ(currentRegisterValue(0, 300), 0x51);
}

}  // namespace
}  // namespace orvel::device
