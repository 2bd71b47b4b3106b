// The scan flow against scripted device exports: what it asks of the library, in which order,
// what it makes of every answer, and that every started page and job is ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "captured_console.h"
#include "fake_device.h"
#include "scan_flow.h"

namespace orvel::pelliton {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CapturedConsole;
using testing::FakeCard;
using testing::FakeClock;
using testing::FakeDevice;
using testing::fakeLineByte;

// Keeps committed pages; counts what the flow did with the pages it began.
struct CollectedPages final : RowSink {
  // Starts a fresh page of height 0 with the layout's width, type and dpi, and keeps mostRows so
  // every later write can be checked against the row count the flow announced; a second begin
  // before commit or abort fails the test.
  bool begin(const PageLayout& layout) override {
    EXPECT_FALSE(open) << "a page begun inside another";
    open = true;
    ++begun;
    current = makePage(layout.width, 0, layout.type, layout.dpi);
    mostRows = layout.mostRows;
    return true;
  }
  // Returns false only for a write whose byte count equals refuseWritesOf, which lets a test make
  // one chosen block fail.
  bool write(std::span<const std::uint8_t> rows) override {
    EXPECT_TRUE(open);
    current.appendRows(rows);
    EXPECT_LE(current.height, mostRows);
    return rows.size() != refuseWritesOf;
  }
  // Only committed pages reach pages, so an empty pages list means the flow aborted or never
  // began.
  bool commit() override {
    EXPECT_TRUE(open);
    open = false;
    pages.push_back(current);
    return true;
  }
  void abort() override {
    EXPECT_TRUE(open);
    open = false;
    ++aborted;
  }
  // The flow is expected to print this text, after the tool's name, when a write fails.
  const std::string& error() const override { return message; }

  std::vector<PageImage> pages;
  PageImage current;
  std::uint32_t mostRows = 0;
  bool open = false;
  int begun = 0;
  int aborted = 0;
  // SIZE_MAX matches no real block, so by default every write succeeds.
  std::size_t refuseWritesOf = SIZE_MAX;  // a write of this many bytes fails, as a full disk does
  std::string message = "cannot write scan.png: write failed (No space left on device)";
};

class ScanFlowTest : public ::testing::Test {
 protected:
  // The context is built from the fixture's members on each call, so a test sets device, job,
  // clock or stop first and then calls scan once.
  ExitStatus scan() {
    ToolContext ctx{device.exports(), console.console(), clock, stop};
    return runScan(ctx, job, sink);
  }

  FakeDevice device;
  FakeClock clock;
  CapturedConsole console;
  std::atomic<bool> stop{false};
  ScanJob job;
  CollectedPages sink;
};

TEST_F(ScanFlowTest, ReadsTheAreaInBlocksBetweenPageStartAndStop) {
  // 3.60 x 2.20 in colour at 300 dpi: 1080 pixels, 3240-byte lines, 660 lines, read as two
  // blocks of 330 lines (the 2 MiB limit allows 647, half the page is 330).
  device.cards = {FakeCard{2000}};
  ASSERT_EQ(scan(), ExitStatus::Done);

  // One card: presence and driver setup, the paper query, one job around one page with two block
  // reads, then teardown.
  EXPECT_THAT(device.calls,
              ElementsAre("HasDevice", "InitializeDriver", "GetScannerAbility", "IsPaperIn",
                          "StartScan", "SetScanParameter", "StartScanPage", "ReadData",
                          "ReadData", "StopScanPage", "StopScan", "TerminateDriver"));
  // Each request is one whole block: 330 lines of 3240 bytes, 1,069,200 bytes.
  EXPECT_THAT(device.readRequests, ElementsAre(330u * 3240u, 330u * 3240u));
  ASSERT_EQ(sink.pages.size(), 1u);
  const PageImage& page = sink.pages[0];
  EXPECT_EQ(page.width, 1080u);
  EXPECT_EQ(page.height, 660u);
  EXPECT_EQ(page.type, PixelType::Rgb24);
  EXPECT_EQ(page.dpi, 300);
  // Rows 329 and 330 lie on either side of the block seam, showing the second block lands right
  // after the first; byte 3239 is the last of a line.
  for (std::uint32_t y : {0u, 329u, 330u, 659u}) {
    EXPECT_EQ(page.row(y)[0], fakeLineByte(y, 0)) << "row " << y;
    EXPECT_EQ(page.row(y)[1], fakeLineByte(y, 1)) << "row " << y;
    EXPECT_EQ(page.row(y)[3239], fakeLineByte(y, 3239)) << "row " << y;
  }
}

TEST_F(ScanFlowTest, ParameterRecordCarriesTheJob) {
  // The area is in hundredths of an inch: 200 x 120 at 600 dpi gives the 1200 x 720 page checked
  // at the end.
  job.area = {25, 40, 200, 120};
  job.resolution = 600;
  job.mode = ScanMode::Gray;
  device.cards = {FakeCard{2000}};
  ASSERT_EQ(scan(), ExitStatus::Done);
  const ScanParameter& p = device.parameter;
  EXPECT_EQ(p.left, 25);
  EXPECT_EQ(p.top, 40);
  EXPECT_EQ(p.width, 200);
  EXPECT_EQ(p.height, 120);
  EXPECT_EQ(p.xDpi, 600);
  EXPECT_EQ(p.yDpi, 600);
  EXPECT_EQ(p.mode, QDX450_MODE_GRAY);
  EXPECT_EQ(p.bitsPerPixel, 8);
  EXPECT_EQ(p.grayChannel, 0);
  // A linear tone curve on every channel.
  for (const ScanTone& tone : {p.red, p.green, p.blue}) {
    EXPECT_EQ(tone.brightness, 0);
    EXPECT_EQ(tone.contrast, 0);
    EXPECT_EQ(tone.gamma, 100);
    EXPECT_EQ(tone.highlight, 255);
    EXPECT_EQ(tone.shadow, 0);
  }
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(sink.pages[0].width, 1200u);
  EXPECT_EQ(sink.pages[0].height, 720u);
}

TEST_F(ScanFlowTest, ImageEndsWhereTheCardEnds) {
  // The card ends after 500 of the area's 660 lines: the first block brings 330, the second only
  // 170, so the page is 330 + 170 = 500 rows.
  device.cards = {FakeCard{500}};
  ASSERT_EQ(scan(), ExitStatus::Done);
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(sink.pages[0].height, 500u);
  // The short read ends the page: no read after it.
  EXPECT_EQ(device.count("ReadData"), 2);
}

TEST_F(ScanFlowTest, OneBitLinesBecomeSetIsWhiteRows) {
  // 13 pixels: two packed bytes, three bits of the second beyond the last pixel.
  job.area = {0, 0, 13, 10};
  job.resolution = 100;
  struct Case {
    ScanMode mode;
    std::uint32_t lineBytes;
  };
  // Lineart lines are two packed bytes for 13 pixels; halftone lines lie 13 bytes apart, and the
  // expected pixels show only their first two bytes are taken as packed bits.
  for (const Case& c : {Case{ScanMode::Lineart, 2}, Case{ScanMode::Halftone, 13}}) {
    std::vector<std::uint8_t> lines(c.lineBytes * 2, 0);
    lines[0] = 0b10110000;
    lines[1] = 0b01011111;
    // An all-set second line shows the three bits past pixel 13 are cleared: 0xFF becomes 0xF8 for
    // lineart and 0x00 after halftone's inversion.
    lines[c.lineBytes] = 0xFF;
    lines[c.lineBytes + 1] = 0xFF;
    PageImage page = makePage(13, 0, PixelType::BlackWhite1, 100);
    std::vector<std::uint8_t> scratch;
    page.appendRows(pageRows(c.mode, 13, lines.data(), 2, c.lineBytes, scratch));
    ASSERT_EQ(page.height, 2u);
    if (c.mode == ScanMode::Lineart) {
      // A set bit is already bright.
      EXPECT_THAT(page.pixels, ElementsAre(0b10110000, 0b01011000, 0xFF, 0xF8));
    } else {
      // A set bit is a dark dot: inverted.
      EXPECT_THAT(page.pixels, ElementsAre(0b01001111, 0b10100000, 0x00, 0x00));
    }
  }
}

struct FailureCase {
  const char* name;
  std::function<void(FakeDevice&)> setUp;
  ExitStatus status;
  const char* message;
  bool pageStarted;  // StopScanPage and StopScan must both have run once
};

class ScanFailureTest : public ScanFlowTest, public ::testing::WithParamInterface<FailureCase> {};

// Whatever fails, the scan job must not be left open; once a page was begun, page stop and job
// stop must each run exactly once.
TEST_P(ScanFailureTest, ReportsAndEndsWhatWasStarted) {
  const FailureCase& c = GetParam();
  device.cards = {FakeCard{2000}};
  c.setUp(device);
  EXPECT_EQ(scan(), c.status);
  EXPECT_THAT(console.err(), HasSubstr(c.message));
  EXPECT_FALSE(device.jobOpen) << "the scan job was left open";
  if (c.pageStarted) {
    EXPECT_EQ(device.count("StopScanPage"), 1);
    EXPECT_EQ(device.count("StopScan"), 1);
  }
}

// pageStarted is set for the cases where StartScanPage has been called, including the one where it
// fails.
const FailureCase kFailures[] = {
    {"Unplugged", [](FakeDevice& d) { d.present = false; }, ExitStatus::NoScanner,
     "Unable to communicate with the scanner.\nPlease check the scanner and cable connections.",
     false},
    {"Busy", [](FakeDevice& d) { d.busy = true; }, ExitStatus::Busy, "Scanner busy!", false},
    {"InitializeFails", [](FakeDevice& d) { d.initializeFails = QDX450_ERROR_DEVICE; },
     ExitStatus::DeviceError, "Unable to communicate", false},
    {"StartScanCannotOpen", [](FakeDevice& d) { d.startScanFails = 1; }, ExitStatus::DeviceError,
     "Unable to communicate", false},
    {"ParametersRejected", [](FakeDevice& d) { d.setParameterFails = QDX450_ERROR_BAD_PARAMETER; },
     ExitStatus::DeviceError, "User parameter out of define!", false},
    {"PageStartFails", [](FakeDevice& d) { d.startPageFails = QDX450_ERROR_DEVICE; },
     ExitStatus::DeviceError, "Unable to communicate", true},
    {"ReadFails", [](FakeDevice& d) { d.readFailsAtCall = 2; }, ExitStatus::DeviceError,
     "Unable to communicate", true},
    {"ReadFailsWithThreadError",
     [](FakeDevice& d) {
       // Fails on the first read with code 111, where ReadFails fails the second read with the
       // default code; only the code separates their expected messages.
       d.readFailsAtCall = 1;
       d.readFailCode = 111;
     },
     ExitStatus::DeviceError, "Scan image thread error!", true},
    {"NoLinesAtAll", [](FakeDevice& d) { d.cards = {FakeCard{0}}; }, ExitStatus::DeviceError,
     "no image lines", true},
    {"NoCard", [](FakeDevice& d) { d.cards.clear(); }, ExitStatus::NoCard,
     "No paper source in scanner! (no card came within 30 s)", false},
    {"ScannerGoneWhileWaiting",
     [](FakeDevice& d) {
       // The card comes only after three empty paper queries, and the scanner goes away on the
       // second, so the wait itself must notice.
       d.cards = {FakeCard{2000, 3}};
       d.onPaperQuery = [&d](int call) {
         if (call == 2) d.present = false;
       };
     },
     ExitStatus::NoScanner, "Unable to communicate", false},
    {"BusyWhileWaiting",
     [](FakeDevice& d) {
       // Same wait, but the second query finds the scanner busy.
       d.cards = {FakeCard{2000, 3}};
       d.onPaperQuery = [&d](int call) {
         if (call == 2) d.busy = true;
       };
     },
     ExitStatus::Busy, "Scanner busy!", false},
    // A failed paper query with the scanner still answering counts as no card.
    {"PaperQueryFailsButScannerAnswers",
     [](FakeDevice& d) { d.paperQueryFails = QDX450_ERROR_NOT_COMPLETED; }, ExitStatus::NoCard,
     "No paper source in scanner!", false},
};

// Each instance is named after its case, so a failure shows the case name rather than an index.
INSTANTIATE_TEST_SUITE_P(Failures, ScanFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& param) { return std::string(param.param.name); });

// HasDevice answers before anything opens: an unplugged scanner is told without the driver's
// initialisation (and its retry after 3 s).
TEST_F(ScanFlowTest, MissingScannerIsToldBeforeTheDriverStarts) {
  device.present = false;
  EXPECT_EQ(scan(), ExitStatus::NoScanner);
  EXPECT_THAT(device.calls, ElementsAre("HasDevice"));
}

TEST_F(ScanFlowTest, PageStopFailureKeepsTheLinesThatArrived) {
  // All lines are in when the feed-out fails: the image is kept, the error still reported.
  device.cards = {FakeCard{2000}};
  // The page stop fails after all 660 lines of the default area have been read.
  device.stopPageFails = 107;
  EXPECT_EQ(scan(), ExitStatus::DeviceError);
  EXPECT_THAT(console.err(), HasSubstr("Paper feed failed!"));
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(sink.pages[0].height, 660u);
}

TEST_F(ScanFlowTest, WaitForACardLastsTheGivenTime) {
  job.waitSeconds = 2.5;
  // The clock is a fake, so the wait runs in simulated time: at least 2.5 s and under 0.21 s
  // beyond, which bounds the overshoot of the last polling step.
  const double start = clock.now;
  EXPECT_EQ(scan(), ExitStatus::NoCard);
  EXPECT_GE(clock.now - start, 2.5);
  EXPECT_LT(clock.now - start, 2.5 + 0.21);
  EXPECT_EQ(device.count("StartScan"), 0);
}

TEST_F(ScanFlowTest, LateCardIsScannedAsSoonAsItIsIn) {
  // The card shows on the fifth paper query, after four empty ones, hence 5 IsPaperIn calls.
  device.cards = {FakeCard{2000, 4}};
  ASSERT_EQ(scan(), ExitStatus::Done);
  EXPECT_EQ(device.count("IsPaperIn"), 5);
  EXPECT_EQ(sink.pages.size(), 1u);
}

TEST_F(ScanFlowTest, AreaBeyondTheScannerIsAUsageError) {
  job.area = {100, 0, 320, 220};  // 1.00 + 3.20 > 4.10 in
  device.cards = {FakeCard{2000}};
  EXPECT_EQ(scan(), ExitStatus::Usage);
  EXPECT_THAT(console.err(), HasSubstr("does not fit the scanner's 410 x 900"));
  EXPECT_EQ(device.count("StartScan"), 0);
}

TEST_F(ScanFlowTest, StopMidPageStopsThePageAndTheJobAndKeepsNoHalfImage) {
  device.cards = {FakeCard{2000}};
  // Stop is raised during the first read, so the flow must stop the page and job, feed out the
  // card and abort the half page.
  device.onRead = [this](int call) {
    if (call == 1) stop = true;
  };
  EXPECT_EQ(scan(), ExitStatus::Interrupted);
  EXPECT_EQ(device.count("ReadData"), 1);
  EXPECT_EQ(device.count("StopScanPage"), 1);
  EXPECT_EQ(device.count("StopScan"), 1);
  EXPECT_EQ(device.count("TerminateDriver"), 1);
  EXPECT_FALSE(device.jobOpen);
  EXPECT_TRUE(device.cards.empty()) << "the card was not fed out";
  EXPECT_TRUE(sink.pages.empty());
  EXPECT_EQ(sink.aborted, 1) << "the half page was not dropped";
  EXPECT_THAT(console.err(), HasSubstr("Stopped; the card has been fed out."));
}

TEST_F(ScanFlowTest, FileThatCannotBeWrittenMidPageStillFeedsTheCardOut) {
  // The second block of 330 lines of 3240 bytes cannot be written.
  device.cards = {FakeCard{2000}};
  int writes = 0;
  // The counter moves on before each read, so the sink accepts the first 330 x 3240-byte block and
  // refuses the second.
  device.onRead = [&](int) { sink.refuseWritesOf = ++writes == 2 ? 330u * 3240u : SIZE_MAX; };
  EXPECT_EQ(scan(), ExitStatus::Failure);
  EXPECT_EQ(device.count("StopScanPage"), 1);
  EXPECT_EQ(device.count("StopScan"), 1);
  EXPECT_TRUE(device.cards.empty()) << "the card was not fed out";
  EXPECT_TRUE(sink.pages.empty());
  EXPECT_EQ(sink.aborted, 1);
  EXPECT_THAT(console.err(), HasSubstr("pelliton: cannot write scan.png: write failed"));
}

TEST_F(ScanFlowTest, StopWhileWaitingStartsNoScan) {
  // Set before the run, so the flow must notice it while waiting for the first card.
  stop = true;
  EXPECT_EQ(scan(), ExitStatus::Interrupted);
  EXPECT_EQ(device.count("StartScan"), 0);
}

TEST_F(ScanFlowTest, SeveralCardsPromptForEachNextOne) {
  job.cards = 3;
  // The second card comes after three empty queries, the third after one and is only 400 lines
  // long.
  device.cards = {FakeCard{2000}, FakeCard{2000, 3}, FakeCard{400, 1}};
  ASSERT_EQ(scan(), ExitStatus::Done);
  ASSERT_EQ(sink.pages.size(), 3u);
  EXPECT_EQ(sink.pages[2].height, 400u);
  const std::string err = console.err();
  EXPECT_THAT(err, HasSubstr("Waiting for input card..."));
  EXPECT_THAT(err, HasSubstr("Please insert next card for scanning..."));
  EXPECT_THAT(err, HasSubstr("Scanning card 3 of 3..."));
  // Each card is its own scan job, so the paper sensor can be asked between them.
  EXPECT_EQ(device.count("StartScan"), 3);
  EXPECT_EQ(device.count("StopScan"), 3);
}

TEST_F(ScanFlowTest, DuplexAsksForTheOtherSide) {
  job.duplex = true;
  device.cards = {FakeCard{2000}, FakeCard{2000, 2}};
  ASSERT_EQ(scan(), ExitStatus::Done);
  EXPECT_EQ(sink.pages.size(), 2u);
  const std::string err = console.err();
  EXPECT_THAT(err, HasSubstr("Scanning card 1 of 1, front..."));
  EXPECT_THAT(err, HasSubstr("Please place second side of card onto the scanner now...."));
  EXPECT_THAT(err, HasSubstr("Scanning card 1 of 1, back..."));
}

TEST_F(ScanFlowTest, NextCardThatNeverComesEndsTheJobAndKeepsTheFirst) {
  job.cards = 2;
  job.waitSeconds = 1;
  // The second card never comes within the 1 s wait: the run ends with NoCard, keeps the first
  // page and still terminates the driver.
  device.cards = {FakeCard{2000}};
  EXPECT_EQ(scan(), ExitStatus::NoCard);
  EXPECT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(device.count("TerminateDriver"), 1);
}

// The smaller of what fits in 2 MiB and half the lines, but never under 5: 7380-byte lines fit 284
// in 2,097,152 bytes, fewer than 2700; 4 lines still give 5; 3-byte lines give half of 100000.
TEST(BlockLines, AtMostTwoMebibytesAndHalfThePageAtLeastFiveLines) {
  struct Case {
    std::uint32_t lineBytes, lines, expected;
  };
  for (const Case& c : {Case{3240, 660, 330}, Case{7380, 5400, 284}, Case{100, 4, 5},
                        Case{3, 100000, 50000}, Case{2460 * 3, 9, 5}}) {
    EXPECT_EQ(blockLines(c.lineBytes, c.lines), c.expected) << c.lineBytes << " x " << c.lines;
  }
}

}  // namespace
}  // namespace orvel::pelliton
