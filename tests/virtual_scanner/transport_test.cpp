// The virtual scanner driven by the device library's own transport, chip recipe and device
// operations: the same code, request for request, that drives a real scanner.
#include <gtest/gtest.h>

#include "hardware/chip.h"
#include "hardware/scanner.h"
#include "hardware/transport.h"
#include "orvel/test/fake_clock.h"
#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

using device::Chip;
using device::ChipSettings;

// Members are built in order: folder, bus, a transport with a 500 ms timeout, tracer, fake clock,
// then the scanner over transport, tracer and clock. Tests measure retry pauses and feed-out
// limits on that fake clock.
class VirtualScannerTransport : public ::testing::Test {
 protected:
  explicit VirtualScannerTransport(ScannerSettings settings = {}) : folder(settings) {}
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  device::Transport transport{*bus, 500ms};
  device::Tracer tracer{"liborv450.so", true};
  orvel::test::FakeClock clock;
  device::Scanner scanner{transport, tracer, clock};
};

// Probing must report the virtual vendor and product 0x0609 and clear the wake latch. A second,
// independent handle reads bit 0 of 0x26FE back as 0.
TEST_F(VirtualScannerTransport, ProbeFindsExactlyTheVirtualScannerAndClearsItsWakeLatch) {
  ASSERT_TRUE(transport.ProbeDevice());
  EXPECT_EQ(transport.VendorId(), kVirtualVendorId);
  EXPECT_EQ(transport.ProductId(), 0x0609);
  auto other = bus->open(0);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Usb(*other).read(0x8A, 0x26FE, 1, reply), usb::Status::Ok);
  EXPECT_EQ(reply[0] & 1, 0);
}

// A transport over a missing folder finds nothing. The fixture's transport fails while the folder
// is unplugged and succeeds again after plugIn, so a failed probe does not block a later one.
TEST_F(VirtualScannerTransport, NoDeviceWhenTheFolderIsMissingOrUnplugged) {
  auto missing = makeVirtualBus(folder.root() / "elsewhere");
  device::Transport none(*missing, 500ms);
  EXPECT_FALSE(none.ProbeDevice());
  ASSERT_TRUE(folder->unplug());
  EXPECT_FALSE(transport.ProbeDevice());
  ASSERT_TRUE(folder->plugIn());
  EXPECT_TRUE(transport.ProbeDevice());
}

TEST_F(VirtualScannerTransport, OpenInitialisesTheChipAndRetriesAFailedFirstInitialisation) {
  // With one failed initialisation injected, opening succeeds only after at least kOpenRetryPause
  // on the fake clock. AFE 0x01 at 0x35, register 0xD2 at 22 and an identity gamma start of 0x00,
  // 0x01 show that the retry completed.
  ASSERT_TRUE(folder->setFault(Fault::FailFirstInit, 1));
  const auto before = clock.now();
  ASSERT_TRUE(scanner.Dev_OpenDevice());
  EXPECT_GE(clock.now() - before, device::Scanner::kOpenRetryPause);
  EXPECT_EQ(folder->afeValue(0x01), 0x35);
  EXPECT_EQ(folder->registerValue(0xD2), 22);
  EXPECT_EQ(folder->chipMemory(0x01000000, 2), (std::vector<uint8_t>{0x00, 0x01}))
      << "identity gamma";
}

TEST_F(VirtualScannerTransport, OpenFailsWhenEveryAttemptLosesItsTransfers) {
  // Control transfers fail after the tenth, so every open attempt breaks off. The transport must
  // be left closed rather than half open.
  ASSERT_TRUE(folder->setFault(Fault::ControlFailAfter, 10));
  EXPECT_FALSE(scanner.Dev_OpenDevice());
  EXPECT_FALSE(transport.IsOpen());
}

TEST_F(VirtualScannerTransport, WrongAcknowledgementFailsTheReadAndKeepsTheValue) {
  // The acknowledgement byte is wrong from the first read onward. ReadRegister returns false and
  // leaves the caller's 0xA7 untouched.
  ASSERT_TRUE(folder->setFault(Fault::BadAckAfter, 0));
  ASSERT_TRUE(transport.ProbeDevice());
  uint8_t value = 0xA7;
  EXPECT_FALSE(transport.ReadRegister(0x30, value));
  EXPECT_EQ(value, 0xA7);
}

TEST_F(VirtualScannerTransport, ImageReadThatNeverCompletesFailsAtTheLimit) {
  // The bulk read hangs from the start. ReadImageData must give up and return false instead of
  // blocking.
  ASSERT_TRUE(folder->setFault(Fault::BulkReadHangAfter, 0));
  ASSERT_TRUE(transport.ProbeDevice());
  std::vector<uint8_t> buffer(1024);
  EXPECT_FALSE(transport.ReadImageData(buffer));
}

TEST_F(VirtualScannerTransport, PaperMotorFeedOutAndButton) {
  ASSERT_TRUE(folder->insertCard("sheet", CardImage::filled(1230, 750, 300, 255, 255, 255)));
  ASSERT_TRUE(scanner.Dev_OpenDevice());
  uint8_t paper = 0;
  ASSERT_TRUE(scanner.Dev_IsPaperOn(paper, 0));
  EXPECT_EQ(paper, 1);
  // Calibration's move-in: 189 hundredths of an inch.
  ASSERT_TRUE(scanner.Dev_MotorMove(true, 189, true));
  EXPECT_NEAR(folder->state().cardLeadingInches, 1.89, 1e-9);
  ASSERT_TRUE(scanner.Dev_FeedOutPaper(true, 900));
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"sheet.bmp"});
  ASSERT_TRUE(scanner.Dev_IsPaperOn(paper, 0));
  EXPECT_EQ(paper, 0);
  // Starting at 7 proves that Dev_ButtonStatus actually writes 0 while the button is released.
  uint32_t button = 7;
  ASSERT_TRUE(scanner.Dev_ButtonStatus(button));
  EXPECT_EQ(button, 0u);
  ASSERT_TRUE(folder->setButton(true));
  ASSERT_TRUE(scanner.Dev_ButtonStatus(button));
  EXPECT_EQ(button, 1u);
}

TEST_F(VirtualScannerTransport, FeedOutOfAStuckCardRunsOutAndLeavesItInside) {
  // With the card stuck, feed-out still returns true, but only after at least kFeedOutLimit.
  // Register 0x3F holds the low byte of kRunOutSteps and the card stays inside.
  ASSERT_TRUE(folder->setFault(Fault::CardStuck, 1));
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(600, 600, 300, 255, 255, 255)));
  ASSERT_TRUE(scanner.Dev_OpenDevice());
  const auto before = clock.now();
  EXPECT_TRUE(scanner.Dev_FeedOutPaper(true, 900));
  EXPECT_GE(clock.now() - before, device::Scanner::kFeedOutLimit);
  EXPECT_EQ(folder->registerValue(0x3F), device::Scanner::kRunOutSteps & 0xFF);
  EXPECT_TRUE(folder->state().cardInside);
  EXPECT_TRUE(folder->ejectedCards().empty());
}

// The page settings the scan job makes for a window over the whole bed at 300 dpi.
ChipSettings colourPage300() {
  ChipSettings s;
  s.pixelStart = 480;
  s.pixels = 1230;
  // 0xFFFF lines leaves the page end, not the line count, to end the read loop in the test below.
  s.lines = 0xFFFF;
  s.xRes = s.yRes = 300;
  s.bitsPerPixel = 24;
  // Worked values: the line period is 300/600 = 0.5, the red and green exposures are 300 × 0.7 /
  // 600 = 0.35, and blue is 300 × 0.4 / 600 = 0.2.
  s.linePeriod = 300.0f / 600;
  s.exposureRed = s.exposureGreen = 300 * 0.7f / 600;
  s.exposureBlue = 300 * 0.4f / 600;
  s.stepDivider = 4;
  s.sheetMode = true;
  return s;
}

TEST_F(VirtualScannerTransport, ColourPageThroughTheChipRecipe) {
  constexpr int32_t kWidth = 600;
  constexpr int32_t kHeight = 450;
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(kWidth, kHeight, 300)));
  ASSERT_TRUE(scanner.Dev_OpenDevice());
  Chip& chip = scanner.chip();
  ASSERT_TRUE(chip.Api_SetScanParameter(colourPage300()));
  ASSERT_TRUE(scanner.SetLamp(true));
  ASSERT_TRUE(scanner.SetAfeGains(200, 200, 200));
  ASSERT_TRUE(scanner.SetAfeOffsets(110, 110, 110));
  ASSERT_TRUE(chip.ChipStartScan());

  const std::size_t lineBytes = chip.bytesPerLine();
  // 24-bit colour over 1230 pixels gives 3 × 1230 = 3690 bytes per line.
  ASSERT_EQ(lineBytes, 3u * 1230);
  std::vector<std::vector<uint8_t>> lines;
  std::vector<uint8_t> block(20 * lineBytes);
  // Twenty lines are read per call until the chip reports PageComplete. The 5000-line guard fails
  // the test if no page end ever arrives.
  for (;;) {
    bool pageOpen = true;
    const Chip::ReadResult r = chip.ChipReadLines(block, 20, pageOpen);
    if (r == Chip::ReadResult::PageComplete) break;
    ASSERT_EQ(r, Chip::ReadResult::Read) << "after " << lines.size() << " lines";
    for (std::size_t l = 0; l < 20; ++l)
      lines.emplace_back(block.begin() + l * lineBytes, block.begin() + (l + 1) * lineBytes);
    ASSERT_LT(lines.size(), 5000u) << "no page end";
  }
  ASSERT_TRUE(chip.pageEndSeen());
  const int pageEnd = static_cast<int>(chip.pageEndLine());
  ASSERT_GE(static_cast<int>(lines.size()), pageEnd);
  // Colour leaves the chip interleaved R G B per pixel.
  const int32_t first = 1230 - kWidth;
  for (int line = 0; line < pageEnd; ++line) {
    // 213 lines is 0.71 in at 300 lines per inch, where the card's first row reaches the image
    // line. Lines off the card expect -1 from decodePlane.
    const int row = line - 213;
    for (int c = 0; c < 3; ++c) {
      const int expected = row >= 0 && row < kHeight ? planeCode(c, row, kHeight) : -1;
      ASSERT_EQ(decodePlane(lines[line].data() + c, 3, first, 16), expected)
          << "line " << line << " channel " << c;
    }
  }
  EXPECT_GT(pageEnd, 213 + kHeight);
  ASSERT_TRUE(chip.ChipStopScan());
  // Waiting for the motor to go idle lets the feed-out finish before the card's ejection is
  // checked.
  ASSERT_TRUE(chip.WaitMotorIdle());
  EXPECT_FALSE(folder->state().cardInside);
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
}

TEST_F(VirtualScannerTransport, UnpluggedMidPageFailsTheLineRead) {
  ASSERT_TRUE(folder->setFault(Fault::UnplugAtLine, 100));
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(600, 450, 300)));
  ASSERT_TRUE(scanner.Dev_OpenDevice());
  Chip& chip = scanner.chip();
  ASSERT_TRUE(chip.Api_SetScanParameter(colourPage300()));
  ASSERT_TRUE(chip.ChipStartScan());
  std::vector<uint8_t> block(20 * chip.bytesPerLine());
  int reads = 0;
  bool pageOpen = true;
  while (chip.ChipReadLines(block, 20, pageOpen) == Chip::ReadResult::Read) ++reads;
  EXPECT_EQ(reads, 5);
  EXPECT_FALSE(transport.ProbeDevice());
}

}  // namespace
}  // namespace orvel::vscan::test
