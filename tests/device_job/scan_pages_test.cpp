// Whole pages through the exports on the virtual scanner with the default calibration: every
// resolution and output mode delivers lines of the requested width and the card's length,
// starting at the card's top edge; colour pages reproduce the card; the scan-to-file export;
// single lines; and a scanner lost in the middle of a page.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_test_env.h"
#include "orvel/imaging/bmp_file.h"
#include "virtual_pages.h"
#include "virtual_pages_environment.h"

namespace orvel::device {
namespace {

using pages::Page;
using pages::pageRequest;

// Card: 2.00 x 1.25 inch against the right-hand border (device x = 0, where windows are measured
// from); the window takes 0.10 inch of the empty path beside it, which comes first in a line.
constexpr int16_t kCardWidth = 200;
constexpr int16_t kCardHeight = 125;
constexpr int16_t kMargin = 10;
constexpr int16_t kWindowLeft = 0;
// The scanner reports the page end once its paper sensor has seen 1/16 inch of clear path after
// the card (the virtual scanner's debounce); the page ends that much after the card.
constexpr double kPageEndDebounce = 1.0 / 16;

int32_t pageLines(int32_t cardHundredths, int dpi) {
  return static_cast<int32_t>((cardHundredths / 100.0 + kPageEndDebounce) * dpi);
}
constexpr int16_t kWindowWidth = kCardWidth + kMargin;

using pages::threadCount;
using pages::threadCountSettledAt;

// One scanner folder, one set of files and one loaded library for the whole program.
class PagesEnvironment : public pages::VirtualPagesEnvironment {
 public:
  PagesEnvironment() : VirtualPagesEnvironment("pages") {}
};

[[maybe_unused]] const auto* const kPagesEnvironment =
    ::testing::AddGlobalTestEnvironment(new PagesEnvironment);

class VirtualPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(scanner_, nullptr);
    // A card left inside by an earlier case is not this case's card.
    for (const auto& name : scanner_->feederCards())
      std::filesystem::remove(scanner_->dir() / "feeder" / name);
  }
  void TearDown() override {
    scanner_->plugIn();
    for (auto fault :
         {vscan::Fault::UnplugAtLine, vscan::Fault::BulkReadHangAfter, vscan::Fault::ControlFailAt,
          vscan::Fault::ResetAt, vscan::Fault::BulkStallAt, vscan::Fault::BulkPartialAt,
          vscan::Fault::BulkFailAt, vscan::Fault::MemoryWriteFailAt, vscan::Fault::LatencyMs,
          vscan::Fault::JamAtLine, vscan::Fault::PullCardAtLine, vscan::Fault::DoubleFeedAt})
      scanner_->clearFault(fault);
    // A card a failed page left in the paper path would come first in the next case's scan.
    lib_.motorMove(1, 900);
  }

  static void insert(const vscan::CardImage& card) {
    static int serial = 0;
    char name[32];
    std::snprintf(name, sizeof name, "card%05d", serial++);
    ASSERT_TRUE(scanner_->insertCard(name, card));
  }

  // A grey 600 dpi page of a card whose scanner answers 40 transfers of 20 lines (past the
  // 0.71 inch of empty path into the card) and stalls in the 41st.
  static ScanParameter startStalledPage() {
    insert(pages::testCard(kCardWidth, kCardHeight));
    const ScanParameter p = pageRequest(QDX450_MODE_GRAY, 600, kWindowLeft, kWindowWidth);
    EXPECT_TRUE(scanner_->setFault(vscan::Fault::BulkReadHangAfter, 40));
    EXPECT_EQ(lib_.startScan(), 1);
    EXPECT_EQ(lib_.setScanParameter(&p), 1);
    EXPECT_EQ(lib_.startScanPage(), 1);
    return p;
  }

  static double brightness(const Page& page, uint32_t i, const ScanParameter& p) {
    return pages::brightness(page, i, p, kMargin, kWindowWidth);
  }
  static int32_t barLine(const Page& page, const ScanParameter& p) {
    return pages::barLine(page, p, kMargin, kWindowWidth);
  }

  static inline TestEnvironment*& env_ = PagesEnvironment::env;
  static inline vscan::VirtualScanner*& scanner_ = PagesEnvironment::scanner;
  static inline pages::Exports& lib_ = PagesEnvironment::lib;
};

TEST_F(VirtualPages, EveryResolutionAndModeGivesTheCardFromItsTopEdge) {
  const int16_t modes[] = {QDX450_MODE_COLOR, QDX450_MODE_GRAY, QDX450_MODE_HALFTONE,
                           QDX450_MODE_LINEART};
  const char* names[] = {"black-and-white", "halftone", "grey", "colour"};
  std::printf("%-16s %5s %9s %9s %8s %10s\n", "mode", "dpi", "bytes", "lines", "expected",
              "top edge");
  for (const int16_t mode : modes) {
    for (const int16_t dpi : {75, 100, 150, 200, 300, 400, 600}) {
      SCOPED_TRACE(::testing::Message() << names[mode] << " " << dpi << " dpi");
      insert(pages::testCard(kCardWidth, kCardHeight));
      const ScanParameter p = pageRequest(mode, dpi, kWindowLeft, kWindowWidth);
      const Page page = scanPage(lib_, p);
      ASSERT_TRUE(page.started);
      EXPECT_FALSE(page.readFailed) << page.readCode;
      EXPECT_TRUE(page.stopped);
      EXPECT_TRUE(page.jobEnded);
      EXPECT_EQ(page.bytes.size() % page.lineBytes, 0u);
      const int32_t expected = pageLines(kCardHeight, dpi);
      // The bar starts kBarRow card rows below the top edge: where it shows is where the page
      // began.
      const int32_t offset = pages::kBarRow * dpi / pages::kCardDpi - barLine(page, p);
      std::printf("%-16s %5d %9u %9u %8d %+10d\n", names[mode], dpi, page.lineBytes, page.lines(),
                  expected, offset);
      EXPECT_EQ(page.lineBytes, pages::lineBytes(p));
      EXPECT_NEAR(page.lines(), expected, 2);
      EXPECT_LE(std::abs(offset), 2);
      if (page.lines() > 0) {
        EXPECT_GT(brightness(page, 0, p), 0.5) << "the first line is the card, not the empty path";
      }
    }
  }
}

TEST_F(VirtualPages, TheTopSkipCountsFromTheCardsTopEdge) {
  for (const int16_t dpi : {150, 600}) {
    insert(pages::testCard(kCardWidth, kCardHeight));
    const ScanParameter p = pageRequest(QDX450_MODE_GRAY, dpi, kWindowLeft, kWindowWidth, 10);
    const Page page = scanPage(lib_, p);
    ASSERT_TRUE(page.started);
    const int32_t expectedBar = (pages::kBarRow - 60) * dpi / pages::kCardDpi;
    EXPECT_NEAR(barLine(page, p), expectedBar, 2) << dpi;
    EXPECT_NEAR(page.lines(), pageLines(kCardHeight - 10, dpi), 2) << dpi;
  }
}

TEST_F(VirtualPages, ColourPagesReproduceTheCard) {
  for (const int16_t dpi : {300, 600}) {
    const vscan::CardImage card = pages::testCard(350, 200);
    insert(card);
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, dpi, 0, 350 + kMargin);
    const Page page = scanPage(lib_, p);
    ASSERT_TRUE(page.started);
    const double psnr = pages::cardPsnr(page, card, p, kMargin * p.xDpi / 100);
    std::printf("colour %d dpi: PSNR %.1f dB over the card (default calibration)\n", dpi, psnr);
    RecordProperty("psnr_" + std::to_string(dpi), std::to_string(psnr));
    EXPECT_GT(psnr, 15.0);
  }
}

TEST_F(VirtualPages, AScannerLostMidPageHandsOverItsLinesAndTheNextJobWorks) {
  const int threadsBefore = threadCount();
  insert(pages::testCard(kCardWidth, kCardHeight));
  ASSERT_TRUE(scanner_->setFault(vscan::Fault::UnplugAtLine, 400));
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth);
  const Page page = scanPage(lib_, p, 64 * 1024);
  ASSERT_TRUE(page.started);
  EXPECT_TRUE(page.readFailed);
  EXPECT_EQ(page.readCode, QDX450_ERROR_DEVICE);
  EXPECT_GT(page.lines(), 0u) << "the lines before the loss arrive";
  EXPECT_LT(page.lines(), static_cast<uint32_t>(kCardHeight * 300 / 100));
  EXPECT_FALSE(page.stopped);
  EXPECT_EQ(page.stopCode, QDX450_ERROR_DEVICE);
  EXPECT_TRUE(page.jobEnded);
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";

  scanner_->clearFault(vscan::Fault::UnplugAtLine);
  scanner_->plugIn();
  EXPECT_EQ(lib_.hasDevice(), 1) << "no lock left behind";
  // The card the lost page left inside is run out; then the next job works.
  ASSERT_EQ(lib_.motorMove(1, 900), 1);
  insert(pages::testCard(kCardWidth, kCardHeight));
  const Page next = scanPage(lib_, p);
  EXPECT_TRUE(next.stopped);
  EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 300), 2);
}

// Every fault of the scanner and the paper path, once or for good, in the middle of a colour
// page: the page ends in bounded time with the card's lines or a clear code, the job ends,
// no scan thread or lock is left, and with the fault gone the next page is whole.
TEST_F(VirtualPages, EveryFaultEndsThePageCleanlyAndTheNextJobWorks) {
  struct Case {
    const char* what;
    vscan::Fault fault;
    int64_t at;
    bool permanent;
    bool pageWhole;  // the page still delivers the whole card
    bool pageFails;  // a read, or the start, fails with a code
  };
  // Requests and lines are counted from the job's open (StartScan); chip-memory write 0 is
  // the open's, control transfer 300 falls in the page start.
  const Case cases[] = {
      {"bulk stall once", vscan::Fault::BulkStallAt, 8, false, false, true},
      {"bulk stall for good", vscan::Fault::BulkStallAt, 8, true, false, true},
      {"partial bulk then time-out", vscan::Fault::BulkPartialAt, 8, false, false, true},
      {"single bulk failure", vscan::Fault::BulkFailAt, 8, false, false, true},
      {"failed chip-memory write", vscan::Fault::MemoryWriteFailAt, 0, false, false, true},
      {"device reset mid-page", vscan::Fault::ResetAt, 300, false, false, true},
      {"single control failure", vscan::Fault::ControlFailAt, 300, false, false, true},
      {"slow USB", vscan::Fault::LatencyMs, 2, false, true, false},
      // The card stands still: the page runs to the chip's 36 in limit and fails there.
      {"paper jam mid-page", vscan::Fault::JamAtLine, 300, false, false, true},
      // The chip sees the sensor clear and ends the page early: nothing to tell it from a
      // short card.
      {"card pulled out", vscan::Fault::PullCardAtLine, 300, false, false, false},
  };
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int threadsBefore = threadCount();
    insert(pages::testCard(kCardWidth, kCardHeight));
    ASSERT_TRUE(scanner_->setFault(c.fault, c.at, c.permanent));
    const auto start = std::chrono::steady_clock::now();
    const Page page = scanPage(lib_, p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no hang";
    if (c.pageWhole) {
      EXPECT_TRUE(page.stopped);
      EXPECT_NEAR(page.lines(), pageLines(kCardHeight, 300), 2);
    } else {
      EXPECT_GT(std::abs(static_cast<int32_t>(page.lines()) - pageLines(kCardHeight, 300)), 2)
          << "a faulty page passed for a whole one";
    }
    if (c.pageFails) {
      EXPECT_TRUE(!page.started || page.readFailed) << "the fault was not reported";
      EXPECT_NE(page.started ? page.readCode : page.startCode, 0) << "failed without a code";
    } else {
      EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
    }
    EXPECT_EQ(page.jobEnded, page.jobStarted) << "a job that started ends";
    EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";

    ASSERT_TRUE(scanner_->clearFault(c.fault));
    EXPECT_EQ(lib_.hasDevice(), 1) << "no lock left behind";
    ASSERT_EQ(lib_.motorMove(1, 900), 1);  // run out what the page left inside
    insert(pages::testCard(kCardWidth, kCardHeight));
    const Page next = scanPage(lib_, p);
    EXPECT_TRUE(next.stopped);
    EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 300), 2);
  }
}

// Two cards drawn in together pass the sensor as one long piece of paper: the chip sees one page
// end after both, so the page holds both cards one after the other; nothing in the chip tells it
// from one long card. Both are ejected and the next job scans one card again.
TEST_F(VirtualPages, DoubleFedCardsComeAsOneLongPageAndTheNextJobWorks) {
  insert(pages::testCard(kCardWidth, kCardHeight));
  insert(pages::testCard(kCardWidth, kCardHeight));
  ASSERT_TRUE(scanner_->setFault(vscan::Fault::DoubleFeedAt, 0));
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth);
  const Page page = scanPage(lib_, p);
  EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
  EXPECT_NEAR(page.lines(), pageLines(2 * kCardHeight, 300), 2);
  EXPECT_TRUE(scanner_->feederCards().empty()) << "both cards leave together";
  ASSERT_TRUE(scanner_->clearFault(vscan::Fault::DoubleFeedAt));
  insert(pages::testCard(kCardWidth, kCardHeight));
  const Page next = scanPage(lib_, p);
  EXPECT_TRUE(next.stopped);
  EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 300), 2);
  EXPECT_TRUE(scanner_->feederCards().empty());
}

// A card shorter than the 0.71 in between the paper sensor and the image line has left the
// sensor before its top reaches the line: the page still holds all of it.
TEST_F(VirtualPages, ACardShorterThanTheSensorToLineDistanceIsScannedWhole) {
  constexpr int16_t kShort = 50;  // 0.5 in
  insert(pages::testCard(kCardWidth, kShort));
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth);
  const Page page = scanPage(lib_, p);
  EXPECT_TRUE(page.stopped);
  EXPECT_NEAR(page.lines(), pageLines(kShort, 300), 2);
  EXPECT_TRUE(scanner_->feederCards().empty());
}

TEST_F(VirtualPages, AStalledScannerThatIsUnpluggedEndsThePage) {
  const ScanParameter p = startStalledPage();
  std::vector<uint8_t> block(2u << 20);
  uint32_t received = 0;
  uint32_t lines = 0;
  // The stall keeps the reader waiting; the scanner disappearing ends the transfer in flight.
  std::thread unplug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    scanner_->unplug();
  });
  int rc = 1;
  while ((rc = lib_.readData(block.data(), static_cast<uint32_t>(block.size()), &received)) == 1 &&
         received > 0)
    lines += received / pages::lineBytes(p);
  unplug.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lib_.lastError(), QDX450_ERROR_DEVICE);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(lib_.stopScanPage(), 0);
  EXPECT_EQ(lib_.stopScan(), 1);
}

// A transfer that stalls inside the scanner would hold the page stop for the transfer's 60 s
// limit; the stop cancels it instead and keeps its own 5 s limit, without leaving the thread
// behind, and the next page works.
TEST_F(VirtualPages, StoppingAPageWhoseTransferStalledKeepsTheStopLimit) {
  const int threadsBefore = threadCount();
  // Nobody reads: the 40 transfers go into the ring at once, then the scan thread stalls.
  const ScanParameter p = startStalledPage();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lib_.stopScanPage(), 1) << lib_.lastError();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(lib_.stopScan(), 1);
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";

  scanner_->clearFault(vscan::Fault::BulkReadHangAfter);
  insert(pages::testCard(kCardWidth, kCardHeight));
  const Page next = scanPage(lib_, p);
  EXPECT_TRUE(next.stopped);
  EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 600), 2);
}

// A host that reads slowly while the scanner runs in scaled real time (speed 0.5: every line
// period and move half as long): the chip produces its lines at the line period whether they are
// read or not, the scan thread keeps ahead of it into the ring, the host's ReadData calls drain the
// ring at half the chip's pace, and the page end, the stop and the feed-out run against a moving
// card. What the host has not read fits in the ring and the chip's buffer, so the page comes
// whole, as at speed 0; it ends in bounded time, the card leaves, no thread or lock is left and
// the next page is whole.
TEST_F(VirtualPages, ASlowHostAtRealTimeSpeedGetsWholePagesAndTheNextJobWorks) {
  struct Case {
    const char* what;
    int16_t width, height;  // the card, 1/100 in
    int16_t dpi;
  };
  // The chip makes 4.3 (600 dpi) and 4.9 MB/s (300 dpi) at speed 0.5; the host reads 128 KiB
  // per 60 ms, 2.2 MB/s.
  const Case cases[] = {
      {"business card, 600 dpi", 350, 200, 600},
      {"4 x 6 in photo, 300 dpi", 400, 600, 300},
  };
  constexpr double kSpeed = 0.5;
  constexpr uint32_t kBlockBytes = 128 * 1024;
  constexpr auto kPause = std::chrono::milliseconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vscan::CardImage card = pages::testCard(c.width, c.height);
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, c.dpi, kWindowLeft, c.width + kMargin);
    ASSERT_TRUE(scanner_->setSpeed(0));
    insert(card);
    const Page reference = scanPage(lib_, p, kBlockBytes);
    ASSERT_TRUE(reference.stopped);

    ASSERT_TRUE(scanner_->setSpeed(kSpeed));
    const int threadsBefore = threadCount();
    insert(card);
    const auto start = std::chrono::steady_clock::now();
    const Page page = scanPage(lib_, p, kBlockBytes, kPause);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double psnr = pages::pagePsnr(page, reference);
    std::printf("slow host, %s: %u lines (%u at speed 0) in %.2f s, PSNR %.1f dB against it\n",
                c.what, page.lines(), reference.lines(), seconds, psnr);

    EXPECT_TRUE(page.started && !page.readFailed && page.stopped) << lib_.lastError();
    EXPECT_LT(seconds, 20.0) << "no hang";
    EXPECT_TRUE(page.jobEnded);
    EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";
    EXPECT_TRUE(scanner_->feederCards().empty()) << "the feed-out ran the card out";
    EXPECT_EQ(lib_.hasDevice(), 1) << "no lock left behind";
    EXPECT_EQ(page.lines(), reference.lines());
    EXPECT_GT(psnr, 35.0) << "rows missing or out of order";
  }
  // The next job, still in real time, with a host that keeps up.
  insert(pages::testCard(kCardWidth, kCardHeight));
  const Page next = scanPage(lib_, pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth));
  EXPECT_TRUE(next.stopped);
  EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 300), 2);
  ASSERT_TRUE(scanner_->setSpeed(0));
}

// A host far slower than the chip (speed 0.1: a 4 x 6 in photo at 600 dpi comes at 21 MB/s, the
// host takes 256 KiB per 80 ms, 3.3 MB/s): the ring and the chip's 8 MB buffer fill and the chip
// drops lines while it goes on counting them, so a page taken at the scan count's length would
// have rows missing. The page fails with the device code instead, long before the 60 s transfer
// limit; the lines before the loss are handed over as scanned; the card leaves, no thread or lock
// is left and the next page is whole.
TEST_F(VirtualPages, AHostTooSlowForTheChipsBufferGetsAFailedPageNotMissingRows) {
  constexpr int16_t kPhotoWidth = 400;
  constexpr int16_t kPhotoHeight = 600;
  constexpr uint32_t kBlockBytes = 256 * 1024;
  const vscan::CardImage card = pages::testCard(kPhotoWidth, kPhotoHeight);
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 600, kWindowLeft, kPhotoWidth + kMargin);
  ASSERT_TRUE(scanner_->setSpeed(0));
  insert(card);
  const Page reference = scanPage(lib_, p, kBlockBytes);
  ASSERT_TRUE(reference.stopped);

  ASSERT_TRUE(scanner_->setSpeed(0.1));
  const int threadsBefore = threadCount();
  insert(card);
  const auto start = std::chrono::steady_clock::now();
  const Page page = scanPage(lib_, p, kBlockBytes, std::chrono::milliseconds(80));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double psnr = pages::pagePsnr(page, reference);
  std::printf(
      "too slow a host: %u of %u lines before the failure in %.2f s, PSNR %.1f dB of "
      "those lines against speed 0\n",
      page.lines(), reference.lines(), seconds, psnr);

  EXPECT_TRUE(page.started);
  EXPECT_TRUE(page.readFailed) << "lines lost in the chip passed for a good page";
  EXPECT_EQ(page.readCode, QDX450_ERROR_DEVICE);
  // The lines read before the loss arrive as scanned (the sanitizer build's scan thread is too
  // slow for the chip at this speed and may lose lines before any has been read).
  EXPECT_LT(page.lines(), reference.lines());
  if (page.lines() > 0) {
    EXPECT_GT(psnr, 35.0) << "the lines handed over have rows missing or out of order";
  }
  EXPECT_LT(seconds, 30.0) << "the failure waited for the transfer limit";
  EXPECT_TRUE(page.stopped) << page.stopCode;
  EXPECT_TRUE(page.jobEnded);
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";
  EXPECT_TRUE(scanner_->feederCards().empty()) << "the feed-out ran the card out";
  EXPECT_EQ(lib_.hasDevice(), 1) << "no lock left behind";

  // The next job, still in real time, with a host that keeps up.
  insert(pages::testCard(kCardWidth, kCardHeight));
  const Page next = scanPage(lib_, pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth));
  EXPECT_TRUE(next.started && !next.readFailed && next.stopped);
  EXPECT_NEAR(next.lines(), pageLines(kCardHeight, 300), 2);
  ASSERT_TRUE(scanner_->setSpeed(0));
}

// ---- Scan to file ----

class ScanToFile : public VirtualPages {
 protected:
  void SetUp() override {
    VirtualPages::SetUp();
    folder_ = env_->root() / "images";
    std::filesystem::create_directories(folder_);
    target_ = folder_ / "card.bmp";
  }
  // Files other than the target in the image folder and the private temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& folder : {folder_, env_->root() / "tmp"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path() != target_) names.push_back(e.path().string());
    }
    return names;
  }
  std::filesystem::path folder_, target_;
};

TEST_F(ScanToFile, TheFirstFileRowIsTheFirstScannedLineInBlueGreenRedOrder) {
  // Red over the upper half, blue over the lower.
  vscan::CardImage card = vscan::CardImage::filled(1200, 750, 600, 255, 30, 30);
  for (int32_t y = 375; y < 750; ++y)
    for (int32_t x = 0; x < 1200; ++x) {
      uint8_t* px = card.pixel(x, y);
      px[0] = 30;
      px[1] = 30;
      px[2] = 255;
    }
  insert(card);
  ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, 0, 200);
  p.height = 125;
  ASSERT_EQ(lib_.scanBmpImage(target_.c_str(), &p), 1) << lib_.lastError();
  EXPECT_EQ(lib_.lastError(), 0);
  imaging::BmpFile bmp(imaging::BmpFlavour::Device);
  ASSERT_TRUE(bmp.Open(target_.string()));
  EXPECT_EQ(bmp.width(), 600);
  EXPECT_EQ(bmp.height(), 375);
  EXPECT_EQ(bmp.bitsPerPixel(), 24);
  std::vector<uint8_t> stored(bmp.GetStride());
  // Stored row as in the file: blue, green, red. Top of the picture: the card's red top.
  ASSERT_EQ(bmp.ReadRows(0, 1, stored), 1u);
  EXPECT_LT(stored[3 * 300 + 0] + 60, stored[3 * 300 + 2]) << "blue first, red last";
  ASSERT_EQ(bmp.ReadRows(300, 1, stored), 1u);
  EXPECT_GT(stored[3 * 300 + 0], stored[3 * 300 + 2] + 60);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScanToFile, AFailedScanLeavesTheTargetAsItWasAndNoTemporaryFile) {
  std::ofstream(target_) << "the caller's file";
  // Unplugged: the device does not open. Parameters the file cannot hold: code 104. Lost in
  // the middle of the page: code 110.
  struct Case {
    const char* what;
    int16_t bitsPerPixel;
    int64_t unplugAtLine;
    bool plugged;
    uint16_t code;
  };
  for (const Case c :
       {Case{"unplugged", 24, 0, false, 110}, Case{"grey into 24 bits", 8, 0, true, 104},
        Case{"lost mid-page", 24, 400, true, 110}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    insert(pages::testCard(kCardWidth, kCardHeight));
    if (c.unplugAtLine) scanner_->setFault(vscan::Fault::UnplugAtLine, c.unplugAtLine);
    if (!c.plugged) scanner_->unplug();
    ScanParameter p = pageRequest(QDX450_MODE_COLOR, 300, kWindowLeft, kWindowWidth);
    p.bitsPerPixel = c.bitsPerPixel;
    p.height = kCardHeight;
    EXPECT_EQ(lib_.scanBmpImage(target_.c_str(), &p), 0);
    EXPECT_EQ(lib_.lastError(), c.code);
    std::ifstream in(target_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the caller's file");
    EXPECT_TRUE(leftovers().empty());
    scanner_->clearFault(vscan::Fault::UnplugAtLine);
    scanner_->plugIn();
  }
}

// ---- Single lines ----

TEST_F(VirtualPages, SingleLinesFillTheWhiteArraysOfTheirResolution) {
  std::vector<uint8_t> in(QDX450_CALIBRATION_RECORD_SIZE, 0),
      out(QDX450_CALIBRATION_RECORD_SIZE, 0);
  out[18] = out[19] = out[20] = 170;  // AFE gains
  out[21] = out[22] = out[23] = 130;  // AFE offsets
  // Colour at 600 dpi: red, green and blue arrays from 44; lamp on shows the empty path.
  ASSERT_EQ(lib_.scanOneLine(in.data(), out.data(), 3, 600, 0, 1, 0, 0), 1) << lib_.lastError();
  EXPECT_EQ(lib_.lastError(), 0);
  const auto level = [&](std::size_t offset, std::size_t pixel) { return out[offset + pixel]; };
  EXPECT_GT(level(44, 2400), 0);
  EXPECT_GT(level(44 + 2464, 2400), 0);
  EXPECT_EQ(out[14828 + 100], 0) << "the 300 dpi arrays stay as they were";
  ASSERT_EQ(lib_.scanOneLine(nullptr, out.data(), 0, 0, 0, 0, 0, 0), 1);
  // One channel at 300 dpi: the same value in all three 300 dpi arrays.
  ASSERT_EQ(lib_.scanOneLine(in.data(), out.data(), 2, 300, 0, 1, 0, 1), 1);
  for (std::size_t pixel : {100u, 600u, 1200u}) {
    EXPECT_EQ(out[14828 + pixel], out[16060 + pixel]);
    EXPECT_EQ(out[14828 + pixel], out[17292 + pixel]);
  }
  EXPECT_GT(out[14828 + 600], out[14828 + 20]) << "the lit paper path is above the masked pixels";
  ASSERT_EQ(lib_.scanOneLine(nullptr, out.data(), 0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(lib_.hasDevice(), 1);
}

}  // namespace
}  // namespace orvel::device
