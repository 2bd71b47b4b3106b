// The hardware layer on the virtual scanner: what the chip's register log and memory hold after
// open, page set-ups, slope tables, motor moves and feed-outs, and a sheet page read to its end
// with a card going through the paper path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardware/chip_registers.h"
#include "hardware/chip_tables.h"
#include "hardware/motor_profiles.h"
#include "hardware/scanner.h"
#include "hardware_on_virtual_scanner.h"
#include "orvel/vscan/virtual_scanner.h"
#include "register_device.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using vscan::CardImage;
using vscan::Fault;

// The log must begin with the whole initialisation sequence in order; writes after it are allowed,
// so only the first kChipInitialisation.size() entries are compared index by index.
TEST_F(HardwareOnVirtualScanner, OpenInitialisesTheChip) {
  ASSERT_TRUE(device_->Dev_OpenDevice());
  const std::vector<vscan::RegisterWrite> log = scanner_->registerWrites();
  ASSERT_GE(log.size(), kChipInitialisation.size());
  for (std::size_t i = 0; i < kChipInitialisation.size(); ++i) {
    EXPECT_EQ(log[i].reg, kChipInitialisation[i].reg) << i;
    EXPECT_EQ(log[i].value, kChipInitialisation[i].value) << i;
  }
  EXPECT_EQ(value(reg::kClock), 0x29u);
  EXPECT_EQ(scanner_->auxValue(0x10), 11);
  EXPECT_EQ(scanner_->auxValue(0x13), 11);
  EXPECT_EQ(scanner_->afeValue(0x01), 0x35);
  EXPECT_EQ(scanner_->afeValue(0x02), 0x88);
  EXPECT_EQ(scanner_->afeValue(0x03), 0x02);
  // The three-byte register packs 10, 16 and 22 from its high byte down.
  EXPECT_EQ(value(reg::kBufferPages, 3), (10u << 16) | (16u << 8) | 22u);
  EXPECT_EQ(table(0x01000400, 256)[255], 0xFFFF);
  EXPECT_EQ(table(0x10000000 + 8192 * 16 + 8, 2), (std::vector<uint16_t>{0, 0x4000}));
  // No sleep on the fake clock shows that the first initialisation succeeded and the retry pause
  // was never taken.
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(HardwareOnVirtualScanner, OpenRetriesAFailedInitialisationAfterThreeSeconds) {
  // The fault fails only the first initialisation, so open succeeds after exactly one retry pause.
  ASSERT_TRUE(scanner_->setFault(Fault::FailFirstInit, 1));
  ASSERT_TRUE(device_->Dev_OpenDevice());
  EXPECT_EQ(clock_.sleeps, std::vector<milliseconds>{Scanner::kOpenRetryPause});
  EXPECT_EQ(Scanner::kOpenRetryPause, milliseconds(3000));
  EXPECT_EQ(value(reg::kClock), 0x29u);
}

// One page set-up and the register values it must write; lineCount and motorPeriod for colour are
// three times the grey ones (196605 = 3 × 65535, 22494 = 3 × 7498).
struct PageCase {
  const char* name;
  uint16_t resolution;
  bool oneChannel;
  uint32_t linePeriod, red, green, blue, lineCount;
  uint64_t motorPeriod;
};

TEST_F(HardwareOnVirtualScanner, PageSetUpsWriteTheirTimingInFloatClockTicks) {
  open();
  const PageCase cases[] = {
      {"colour 600", 600, false, 3749, 2624, 2624, 1499, 196605, 22494},
      {"grey 600", 600, true, 3749, 2624, 2624, 1499, 65535, 7498},
      {"colour 300", 300, false, 1874, 1312, 1312, 749, 196605, 5622},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes logged() see only this set-up's writes, so each register's list can
    // be matched exactly.
    scanner_->clearRegisterWrites();
    ASSERT_TRUE(device_->chip().Api_SetScanParameter(pageSettings(c.resolution, c.oneChannel)));
    // The line period register is written twice, first with 1 and then with the real period; at
    // 300 dpi the period and exposures are about half the 600 dpi ones (3749 to 1874).
    EXPECT_EQ(logged(reg::kLinePeriod, 3), (std::vector<uint32_t>{1, c.linePeriod}));
    EXPECT_EQ(logged(reg::kExposureRed, 3), std::vector<uint32_t>{c.red});
    EXPECT_EQ(logged(reg::kExposureGreen, 3), std::vector<uint32_t>{c.green});
    EXPECT_EQ(logged(reg::kExposureBlue, 3), std::vector<uint32_t>{c.blue});
    // The resolution register holds 1200 whichever resolution the page asks for.
    EXPECT_EQ(logged(reg::kResolution, 2), std::vector<uint32_t>{1200});
    EXPECT_EQ(logged(reg::kLineCount, 3), std::vector<uint32_t>{c.lineCount});
    // The low four bits of the channel register are 0 for one channel and 2 for three.
    EXPECT_EQ(value(reg::kChannels) & 0xF, c.oneChannel ? 0u : 2u);
    EXPECT_EQ(value(reg::kFilter) >> 4, c.oneChannel ? 2u : 0u);  // grey channel 0 is green
    EXPECT_EQ(device_->chip().motorPeriod(), c.motorPeriod);
  }
}

TEST_F(HardwareOnVirtualScanner, SlopeTablesInChipMemory) {
  open();
  // 9 computed entries (5 ... 132 and the target) padded to 12.
  ASSERT_TRUE(device_->chip().BuildSlopeTable(Chip::SlopeTable::Scan,
                                              motorProfile(MotorProfile::Slow), 140.0f, 2, 1));
  // The length register holds the padded length, not the count of computed entries.
  EXPECT_EQ(value(reg::kScanTableLength[0], 2), 12u);
  const std::vector<uint16_t> entries = table(reg::kScanTableAddress[0], 12);
  // Padding repeats entry 8, the last computed one, and the entry before it is larger, so the
  // table falls towards its target.
  EXPECT_EQ(entries[9], entries[8]);
  EXPECT_EQ(entries[11], entries[8]);
  EXPECT_GT(entries[7], entries[8]);

  // 1789 and 1790 ticks a line on one channel at 300 dpi along the feed: 2096.1 steps/s ramps on
  // the fast profile, 2094.97 on the slow one (whose entries below it fill 512).
  ChipSettings s = pageSettings(600, true);
  s.yRes = 300;
  s.linePeriod = static_cast<float>(1789.5 * 0.26666668 / 1000);
  // Each Api_SetScanParameter rebuilds the scan slope table, so the length register read straight
  // after it shows which profile that line period chose.
  ASSERT_TRUE(device_->chip().Api_SetScanParameter(s));
  EXPECT_LT(value(reg::kScanTableLength[0], 2), 200u);
  s.linePeriod = static_cast<float>(1790.5 * 0.26666668 / 1000);
  ASSERT_TRUE(device_->chip().Api_SetScanParameter(s));
  EXPECT_EQ(value(reg::kScanTableLength[0], 2), 512u);
}

TEST_F(HardwareOnVirtualScanner, MotorMoveOf189TakesTheCard189HundredthsOfAnInch) {
  ASSERT_TRUE(insertCard(2.0));
  open();
  ASSERT_TRUE(device_->Dev_MotorMove(true, 189, true));
  // Read after the move, because the move's own slope table sets this length.
  const uint32_t ramp = value(reg::kScanTableLength[0], 2);
  // The programmed feed is 189 × 3 × 2 steps less twice the ramp length; with a 12-entry ramp that
  // gives 1134 − 24 = 1110.
  EXPECT_EQ(logged(reg::kFeedLength, 3), std::vector<uint32_t>{189 * 3 * 2 - 2 * ramp});
  const vscan::ModelState state = scanner_->state();
  EXPECT_TRUE(state.cardInside);
  // The virtual scanner's model puts the card's leading edge 1.89 in past its start after the
  // move.
  EXPECT_NEAR(state.cardLeadingInches, 1.89, 1e-6);
  EXPECT_FALSE(state.motorBusy);
}

TEST_F(HardwareOnVirtualScanner, FeedOutOfAStuckCardProgramsTheRunOutAfterFiveSeconds) {
  ASSERT_TRUE(insertCard(2.0));
  ASSERT_TRUE(scanner_->setFault(Fault::CardStuck, 1));
  open();
  // A stuck card still makes the feed-out return true; only the elapsed fake time and the register
  // log show that it timed out.
  EXPECT_TRUE(device_->Dev_FeedOutPaper(true, 900));
  EXPECT_GE(clock_.elapsed(), Scanner::kFeedOutLimit);
  EXPECT_EQ(Scanner::kFeedOutLimit, milliseconds(5000));
  const std::vector<uint32_t> feeds = logged(reg::kFeedLength, 3);
  // Exactly two feed lengths are written, and the second is the run-out of 408.
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_EQ(feeds.back(), 408u);
  EXPECT_TRUE(scanner_->state().paperAtSensor);
}

TEST_F(HardwareOnVirtualScanner, FeedOutEjectsACardThatLeaves) {
  ASSERT_TRUE(insertCard(2.0));
  open();
  EXPECT_TRUE(device_->Dev_FeedOutPaper(true, 900));
  // A card that leaves ends the feed-out before the limit, yet the same 408 run-out is programmed.
  EXPECT_LT(clock_.elapsed(), Scanner::kFeedOutLimit);
  EXPECT_EQ(logged(reg::kFeedLength, 3).back(), 408u);
  EXPECT_EQ(scanner_->ejectedCards(), std::vector<std::string>{"card.bmp"});
}

TEST_F(HardwareOnVirtualScanner, PaperSensorAndButton) {
  open();
  // The value 9 fits neither answer, so a call that wrote nothing would fail the check.
  uint8_t paper = 9;
  ASSERT_TRUE(device_->Dev_IsPaperOn(paper, 0.2f));
  EXPECT_EQ(paper, 0);
  ASSERT_TRUE(insertCard(1.0));
  ASSERT_TRUE(device_->Dev_IsPaperOn(paper, 0.2f));
  EXPECT_EQ(paper, 1);

  uint32_t pressed = 9;
  ASSERT_TRUE(device_->Dev_ButtonStatus(pressed));
  EXPECT_EQ(pressed, 0u);
  ASSERT_TRUE(scanner_->setButton(true));
  ASSERT_TRUE(device_->Dev_ButtonStatus(pressed));
  EXPECT_EQ(pressed, 1u);
}

// A card read as a sheet page: the chip reports the page end, the reads run on to the scan count
// plus the post-feed, then the page is complete without another transfer.
TEST_F(HardwareOnVirtualScanner, SheetPageRunsToItsEnd) {
  // Each pass inserts a fresh card and reopens the device; the end of the pass ejects the card and
  // closes, so the grey and colour runs do not share state.
  for (const bool oneChannel : {true, false}) {
    SCOPED_TRACE(oneChannel ? "grey" : "colour");
    ASSERT_TRUE(insertCard(1.0));
    open();
    Chip& chip = device_->chip();
    ChipSettings s = pageSettings(600, oneChannel, 1, 100);  // one inch wide
    ASSERT_TRUE(chip.Api_SetScanParameter(s));
    ASSERT_TRUE(device_->SetLamp(true));
    ASSERT_TRUE(chip.ChipStartScan());
    std::vector<uint8_t> buffer(20 * chip.bytesPerLine());
    uint32_t reads = 0;
    uint32_t openReads = 0;
    for (;;) {
      // pageOpen is reset before every call, so openReads counts only the reads that left it true.
      bool pageOpen = true;
      const Chip::ReadResult r = chip.ChipReadLines(buffer, 20, pageOpen);
      if (r == Chip::ReadResult::PageComplete) break;
      ASSERT_EQ(r, Chip::ReadResult::Read) << reads;
      ++reads;
      openReads += pageOpen ? 1 : 0;
      // Bounds the loop if the page end is never reported.
      ASSERT_LT(reads, 1000u);
    }
    const unsigned c = oneChannel ? 1 : 3;
    const vscan::ModelState state = scanner_->state();
    ASSERT_TRUE(chip.pageEndSeen());
    EXPECT_EQ(chip.scanCount(), state.scanCount);
    // The page end line is the scan count plus 426 lines on each channel, divided by the channels
    // and rounded up; in colour a scan count of 1900 gives (1900 + 1278 + 2) / 3 = 1060.
    EXPECT_EQ(chip.pageEndLine(), (state.scanCount + c * 426 + c - 1) / c);
    // Reads come in whole 20-line blocks and stop at the first block that reaches the page end,
    // hence the range below.
    EXPECT_EQ(chip.linesRead(), reads * 20);
    EXPECT_GE(chip.linesRead(), chip.pageEndLine());
    EXPECT_LT(chip.linesRead(), chip.pageEndLine() + 20);
    // The page end came after the card (1 in) had passed the sensor, with lines still open.
    EXPECT_GT(state.scanCount / c, 600u);
    // The open reads are the 20-line blocks needed to cover scanCount / c lines, rounded up.
    EXPECT_EQ(openReads, (state.scanCount / c + 19) / 20);

    // An unchanged transfer count proves that the extra read answered PageComplete without
    // touching the bus.
    const std::size_t transfers = bus_->transfers;
    bool pageOpen = true;
    EXPECT_EQ(chip.ChipReadLines(buffer, 20, pageOpen), Chip::ReadResult::PageComplete);
    EXPECT_EQ(bus_->transfers, transfers);

    ASSERT_TRUE(chip.ChipStopScan());
    ASSERT_TRUE(chip.WaitMotorIdle());
    ASSERT_TRUE(device_->Dev_FeedOutPaper(true, 900));
    EXPECT_TRUE(scanner_->feederCards().empty());
    // The ejected folder is emptied so the next pass starts with no ejected cards.
    std::filesystem::remove_all(scanner_->dir() / "ejected");
    std::filesystem::create_directory(scanner_->dir() / "ejected");
    device_->Dev_CloseDevice();
  }
}

TEST_F(HardwareOnVirtualScanner, UnpluggedScannerDoesNotOpenAndClosesCleanly) {
  // An unplugged scanner fails open without a retry pause, and closing a device that never opened
  // still returns true.
  ASSERT_TRUE(scanner_->unplug());
  EXPECT_FALSE(device_->Dev_OpenDevice());
  EXPECT_FALSE(transport_->IsOpen());
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_TRUE(device_->Dev_CloseDevice());
}

TEST_F(HardwareOnVirtualScanner, ScannerPulledMidPageFailsTheReadAndTheWaits) {
  ASSERT_TRUE(insertCard(1.0));
  open();
  Chip& chip = device_->chip();
  ASSERT_TRUE(chip.Api_SetScanParameter(pageSettings(600, true, 1, 100)));
  ASSERT_TRUE(chip.ChipStartScan());
  std::vector<uint8_t> buffer(20 * chip.bytesPerLine());
  bool pageOpen = true;
  ASSERT_EQ(chip.ChipReadLines(buffer, 20, pageOpen), Chip::ReadResult::Read);
  ASSERT_TRUE(scanner_->unplug());
  // After the unplug every call fails, and the fake clock stays under one second, so none of the
  // waits runs on to its limit.
  EXPECT_EQ(chip.ChipReadLines(buffer, 20, pageOpen), Chip::ReadResult::Failed);
  EXPECT_FALSE(chip.ChipStopScan());
  EXPECT_FALSE(chip.WaitMotorIdle());
  EXPECT_FALSE(chip.WaitScanData());
  EXPECT_FALSE(device_->Dev_FeedOutPaper(true, 900));
  EXPECT_LT(clock_.elapsed(), milliseconds(1000));
}

}  // namespace
}  // namespace orvel::device
