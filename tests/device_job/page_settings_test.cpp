// The request-to-chip-settings step of the scan job, without a device: the chip's format,
// resolution, window on the sensor, top skip, channel, timing and divider for requests on both
// generations, and the requests it refuses. Expected values are worked out by hand from the
// scanner's geometry (bed 4.10 inch, bed edge at pixel 336 at 600 dpi and 480 at 300 dpi on the
// newer chip; 148/216, or 152/244 for 0x0607, on the older chip's 600 dpi grid).
#include <gtest/gtest.h>

#include "core/job/page_settings.h"
#include "orvel/test/scan_request.h"

namespace orvel::device {
namespace {

using orvel::test::scanRequest;

struct Case {
  const char* name;
  DeviceFacts device;
  ScanParameter request;
  // Expected chip settings.
  bool oneChannel;
  uint8_t bitsPerPixel;
  uint16_t resolution;
  uint32_t pixelStart;
  uint32_t pixels;
  uint8_t channel;
  uint8_t stepDivider;
  float linePeriod;
  float exposureRed;
  float exposureBlue;
  int32_t topSkipLines;
  uint32_t chipLineBytes;
};

constexpr DeviceFacts kNewer0609{0x0609, Generation::Newer};
constexpr DeviceFacts kNewer0608{0x0608, Generation::Newer};
constexpr DeviceFacts kOlder0605{0x0605, Generation::Older};
constexpr DeviceFacts kOlder0607{0x0607, Generation::Older};
constexpr DeviceFacts kOlder0601{0x0601, Generation::Older};

class PageSettingsTest : public ::testing::TestWithParam<Case> {};

TEST_P(PageSettingsTest, GivesTheChipSettingsOfTheRequest) {
  const Case& c = GetParam();
  const PageRequest result = pageSettingsFor(c.request, c.device);
  ASSERT_FALSE(result.error.has_value());
  const ChipSettings& chip = result.settings.chip;
  EXPECT_EQ(chip.oneChannel, c.oneChannel);
  EXPECT_EQ(chip.bitsPerPixel, c.bitsPerPixel);
  EXPECT_EQ(chip.xRes, c.resolution);
  EXPECT_EQ(chip.yRes, c.resolution);
  EXPECT_EQ(chip.pixelStart, c.pixelStart);
  EXPECT_EQ(chip.pixels, c.pixels);
  EXPECT_EQ(chip.channel, c.channel);
  EXPECT_EQ(chip.stepDivider, c.stepDivider);
  EXPECT_FLOAT_EQ(chip.linePeriod, c.linePeriod);
  EXPECT_FLOAT_EQ(chip.exposureRed, c.exposureRed);
  EXPECT_FLOAT_EQ(chip.exposureGreen, c.exposureRed);
  EXPECT_FLOAT_EQ(chip.exposureBlue, c.exposureBlue);
  EXPECT_EQ(result.settings.topSkipLines, c.topSkipLines);
  EXPECT_EQ(result.settings.chipLineBytes, c.chipLineBytes);
  // Every page: no feed before the window, unbounded lines ended by the page end, 8-bit
  // samples, lamp mode 1, sheet-fed.
  EXPECT_EQ(chip.yStart, 0u);
  EXPECT_EQ(chip.lines, 0xFFFFu);
  EXPECT_EQ(chip.bitsPerChannel, 8);
  EXPECT_EQ(chip.lampMode, 1);
  EXPECT_TRUE(chip.sheetMode);
  EXPECT_FALSE(chip.noMotor);
  EXPECT_FALSE(chip.lineArt);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PageSettingsTest,
    ::testing::Values(
        // Newer chip. The whole bed: the window starts at the bed edge.
        Case{"Colour300WholeBed", kNewer0609, scanRequest(QDX450_MODE_COLOR, 300, 0, 410, 10),
             false, 24, 300, 480, 1230, 0, 4, 0.5f, 0.35f, 0.2f, 30, 3690},
        Case{"Colour600WholeBed", kNewer0609, scanRequest(QDX450_MODE_COLOR, 600, 0, 410), false,
             24, 600, 336, 2460, 0, 2, 1.0f, 0.7f, 0.4f, 0, 7380},
        // 600 dpi grey on a one-channel model: grey channel 0 is the chip's green (1).
        Case{"Grey600", kNewer0609, scanRequest(QDX450_MODE_GRAY, 600, 100, 200, 5, 0), true, 8,
             600, 1656, 1200, 1, 2, 1.0f, 0.7f, 0.4f, 30, 1200},
        // Any one-channel scan runs at 600 dpi; grey channel 1 is red (0), 2 blue (2).
        Case{"Grey200ScansAt600", kNewer0609, scanRequest(QDX450_MODE_GRAY, 200, 0, 410, 0, 1),
             true, 8, 600, 336, 2460, 0, 2, 1.0f, 0.7f, 0.4f, 0, 2460},
        Case{"LineartBlue", kNewer0609, scanRequest(QDX450_MODE_LINEART, 300, 0, 100, 0, 2), true,
             8, 600, 4056, 600, 2, 2, 1.0f, 0.7f, 0.4f, 0, 600},
        // 0x0608 always scans colour and converts in software.
        Case{"Grey300On0608ScansColour", kNewer0608, scanRequest(QDX450_MODE_GRAY, 300, 0, 410),
             false, 24, 300, 480, 1230, 0, 4, 0.5f, 0.35f, 0.2f, 0, 3690},
        Case{"Colour200At300", kNewer0609, scanRequest(QDX450_MODE_COLOR, 200, 0, 410), false, 24,
             300, 480, 1230, 0, 4, 0.5f, 0.35f, 0.2f, 0, 3690},
        Case{"Colour400At600", kNewer0609, scanRequest(QDX450_MODE_COLOR, 400, 0, 410), false, 24,
             600, 336, 2460, 0, 2, 1.0f, 0.7f, 0.4f, 0, 7380},
        // Older chip: a 600 dpi sensor grid, half the divider, even windows.
        Case{"OlderColour300", kOlder0605, scanRequest(QDX450_MODE_COLOR, 300, 10, 400, 20), false,
             24, 300, 216, 1200, 0, 2, 0.5f, 0.35f, 0.2f, 60, 3600},
        Case{"OlderGrey600Wider", kOlder0607, scanRequest(QDX450_MODE_GRAY, 600, 0, 205, 0, 2),
             true, 8, 600, 1382, 1230, 2, 1, 1.0f, 0.7f, 0.4f, 0, 1230},
        // 201 x 3 = 603 pixels go up to 604; 0x0601 scans colour for grey.
        Case{"OlderOddWidthEvenedUp", kOlder0601, scanRequest(QDX450_MODE_GRAY, 300, 0, 201), false,
             24, 300, 1470, 604, 0, 2, 0.5f, 0.35f, 0.2f, 0, 1812}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(PageSettingsRefusal, WindowsAndResolutionsTheScannerCannotTake) {
  const ScanParameter refused[] = {
      scanRequest(QDX450_MODE_COLOR, 300, 10, 401),     // past the bed's right edge
      scanRequest(QDX450_MODE_COLOR, 300, -1, 100),     // before its left edge
      scanRequest(QDX450_MODE_COLOR, 300, 0, 0),        // no width
      scanRequest(QDX450_MODE_COLOR, 300, 0, 100, -1),  // negative top
      scanRequest(QDX450_MODE_COLOR, 0, 0, 100),        // no resolution
      scanRequest(QDX450_MODE_COLOR, 601, 0, 100),      // beyond 600 dpi
  };
  for (const ScanParameter& p : refused) {
    const PageRequest result = pageSettingsFor(p, kNewer0609);
    EXPECT_EQ(result.error, PageSettingsError::Window)
        << "left " << p.left << " width " << p.width << " top " << p.top << " dpi " << p.xDpi;
  }
  // The edges themselves are on the bed.
  EXPECT_FALSE(pageSettingsFor(scanRequest(QDX450_MODE_COLOR, 600, 409, 1), kNewer0609).error);
  EXPECT_FALSE(pageSettingsFor(scanRequest(QDX450_MODE_COLOR, 1, 0, 410), kNewer0609).error);
}

TEST(PageSettingsRefusal, GreyChannelOutsideZeroToTwoOnlyForOneChannelScans) {
  const PageRequest grey =
      pageSettingsFor(scanRequest(QDX450_MODE_GRAY, 600, 0, 100, 10, 3), kNewer0609);
  EXPECT_EQ(grey.error, PageSettingsError::GreyChannel);
  // The window was valid: what comes before the channel is computed.
  EXPECT_EQ(grey.settings.topSkipLines, 60);
  EXPECT_EQ(grey.settings.chip.pixels, 600u);
  // A colour chip scan has no channel to choose: the same request is taken on 0x0608.
  EXPECT_FALSE(
      pageSettingsFor(scanRequest(QDX450_MODE_GRAY, 600, 0, 100, 10, 3), kNewer0608).error);
  EXPECT_FALSE(
      pageSettingsFor(scanRequest(QDX450_MODE_COLOR, 600, 0, 100, 10, -1), kNewer0609).error);
}

}  // namespace
}  // namespace orvel::device
