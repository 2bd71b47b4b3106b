// The driver's scan set-up judged by the chip: the virtual scanner reads out the sensor only
// with the timing set, clock, sample format, resolution and filter the chip was built for, and
// places the window by the timing set's own pixel offset. Registers are named here by their
// literal addresses, never through the driver's constants or tables, so a wrong driver
// constant fails here as it would fail on the hardware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware_on_virtual_scanner.h"

namespace orvel::device {
namespace {

using vscan::CardImage;

// The full bed (4.10 in) as the scan job fills it.
ChipSettings fullBedPage(uint16_t resolution, bool oneChannel) {
  return pageSettings(resolution, oneChannel, 1, 410);
}

class ReadoutOnVirtualScanner : public HardwareOnVirtualScanner {
 protected:
  void SetUp() override {
    HardwareOnVirtualScanner::SetUp();
    ASSERT_TRUE(device_->Dev_OpenDevice());
  }
};

// The registers of a page set-up, by address, as the chip needs them.
TEST_F(ReadoutOnVirtualScanner, PageSetUpProgramsTheSensorAsTheChipNeedsIt) {
  struct Expected {
    uint16_t reg;
    std::size_t width;
    uint8_t shift;
    uint32_t mask;
    uint32_t at600;
    uint32_t at300;
  };
  // (register, bytes, shift, mask, value at 600 dpi, value at 300 dpi); colour page.
  const Expected table[] = {
      {0x16, 1, 0, 0xFF, 0x91, 0x91},
      {0x1A, 1, 0, 0xFF, 0x26, 0x26},
      {0x1F, 1, 0, 0xFF, 0x00, 0x00},
      {0x20, 1, 0, 0xFF, 0x06, 0x04},
      {0x21, 1, 0, 0xFF, 0x00, 0x00},
      {0x22, 1, 0, 0xFF, 0x0F, 0x0F},
      {0x5A, 1, 0, 0xFF, 0x31, 0x31},
      {0x5C, 1, 0, 0xFF, 0x40, 0x40},
      {0x70, 1, 0, 0xFF, 0x04, 0x04},
      {0x79, 1, 0, 0xFF, 0xFC, 0xFC},
      {0x80, 2, 0, 0xFFFF, 36, 34},  // pixel offset of the timing set
      {0x82, 3, 0, 0xFFFFFF, 168 + 36, 120 + 34},
      {0x85, 3, 0, 0xFFFFFF, 168 + 36 + 2460, 120 + 34 + 1230},
      {0x2C, 2, 0, 0xFFFF, 1200, 1200},  // x resolution times divider
      {0x05, 1, 6, 0x3, 1, 1},           // optical resolution 1200
      {0x06, 1, 5, 0x7, 2, 2},           // 8-bit samples
      {0x0B, 1, 5, 0x7, 1, 1},           // 30 MHz pixel clock
      {0x04, 1, 4, 0xF, 0, 0},           // colour: no filter
      {0x0C, 1, 0, 0xF, 2, 2},           // three channels
      {0x25, 3, 0, 0xFFFFFF, 3 * 0xFFFF, 3 * 0xFFFF},
      {0x7D, 3, 0, 0xFFFFFF, 3749, 1874},  // line period ticks
      {0x8A, 3, 0, 0xFFFFFF, 2624, 1312},
      {0x8D, 3, 0, 0xFFFFFF, 2624, 1312},
      {0x90, 3, 0, 0xFFFFFF, 1499, 749},
      {0x43, 2, 0, 0xFFFF, 3 * 426, 3 * 213},  // post-feed: trunc(xRes x 0.71) lines
      {0x45, 3, 0, 0xFFFFFF, 3 * 21600, 3 * 10800},
      {0x3D, 3, 0, 0xFFFFF, 21600, 21600},  // sheet feed length
      {0x0A, 1, 5, 0x1, 1, 1},              // sheet page with automatic end
      {0x02, 1, 2, 0x1, 0, 0},              // forward
      {0x02, 1, 4, 0x1, 1, 1},              // motor on
      {0xA0, 1, 0, 0x3F, 0x09, 0x09},       // half steps on both tables
  };
  for (const uint16_t resolution : {600, 300}) {
    SCOPED_TRACE(resolution);
    ChipSettings s = fullBedPage(resolution, false);
    s.sheetMode = true;
    ASSERT_TRUE(device_->chip().Api_SetScanParameter(s));
    for (const Expected& e : table) {
      EXPECT_EQ((value(e.reg, e.width) >> e.shift) & e.mask, resolution == 600 ? e.at600 : e.at300)
          << "register 0x" << std::hex << e.reg;
    }
    // The front end: set-up, offsets and gains red, green, blue.
    const std::pair<uint8_t, uint16_t> afe[] = {{0x01, 0x35}, {0x02, 0x88}, {0x03, 0x02},
                                                {0x20, 0x80}, {0x21, 0x80}, {0x22, 0x80},
                                                {0x28, 0xA0}, {0x29, 0xA0}, {0x2A, 0xA0}};
    for (const auto& [address, expected] : afe)
      EXPECT_EQ(scanner_->afeValue(address), expected) << "AFE " << int{address};
    ASSERT_TRUE(device_->chip().ChipStartScan());
    EXPECT_EQ(scanner_->state().readoutFault, "");
    ASSERT_TRUE(device_->chip().ChipStopScan());
  }
}

// A card 2 in wide lies against device x = 0, which is the window's right end: at 600 dpi its
// edge falls exactly between readout pixels 1259 and 1260 of a full-bed window, at 300 dpi
// between 629 and 630. The raw (uncalibrated) levels show the dark path left of it and the card
// right of it, in every channel and in a grey scan of the green channel; a window one pixel
// off, or another channel, fails.
TEST_F(ReadoutOnVirtualScanner, CardLandsOnItsColumnsWithItsLevels) {
  for (const uint16_t resolution : {600, 300}) {
    for (const bool oneChannel : {false, true}) {
      SCOPED_TRACE(::testing::Message() << resolution << (oneChannel ? " grey" : " colour"));
      const std::string name = "card" + std::to_string(resolution) + (oneChannel ? "g" : "c");
      // Grey scans read the green channel: the grey page's card is green only.
      const uint8_t other = oneChannel ? 0 : 255;
      ASSERT_TRUE(scanner_->insertCard(name, CardImage::filled(1200, 600, 600, other, 255, other)));
      Chip& chip = device_->chip();
      const ChipSettings s = fullBedPage(resolution, oneChannel);
      ASSERT_TRUE(chip.Api_SetScanParameter(s));
      ASSERT_TRUE(device_->SetLamp(true));
      ASSERT_TRUE(chip.ChipStartScan());
      ASSERT_EQ(scanner_->state().readoutFault, "");
      // The card reaches the image line 0.71 in after the start; read past its middle.
      const uint32_t lines = (resolution * 3 / 2 + 19) / 20 * 20;
      std::vector<uint8_t> image(static_cast<std::size_t>(lines) * chip.bytesPerLine());
      bool pageOpen = true;
      for (uint32_t done = 0; done < lines; done += 20) {
        ASSERT_EQ(chip.ChipReadLines(std::span(image).subspan(done * chip.bytesPerLine(),
                                                              20 * chip.bytesPerLine()),
                                     20, pageOpen),
                  Chip::ReadResult::Read);
      }
      ASSERT_TRUE(chip.ChipStopScan());
      ASSERT_TRUE(chip.WaitMotorIdle());
      ASSERT_TRUE(device_->Dev_FeedOutPaper(true, 900));

      const uint32_t pixels = s.pixels;
      const uint32_t edge = resolution == 600 ? 1260 : 630;
      const std::size_t row = static_cast<std::size_t>(lines - 10) * chip.bytesPerLine();
      const uint32_t channels = oneChannel ? 1 : 3;
      for (uint32_t c = 0; c < channels; ++c) {
        // The driver hands colour on interleaved R G B.
        const uint8_t* line = image.data() + row + c;
        int pathMax = 0;
        int cardMin = 255;
        for (uint32_t x = 8; x < edge; ++x) pathMax = std::max<int>(pathMax, line[x * channels]);
        for (uint32_t x = edge; x < pixels - 8; ++x)
          cardMin = std::min<int>(cardMin, line[x * channels]);
        EXPECT_LT(pathMax, 40) << "channel " << c;
        EXPECT_GT(cardMin, 90) << "channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace orvel::device
