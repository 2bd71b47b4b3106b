// The older scanner generation through liborv45064.so against moving mechanics and a faulty
// paper path: the virtual older chip in scaled real time (lines at its line period, moves taking
// their tables' time) and with a card pulled, jammed or fed with another, or the scanner
// unplugged, mid-page. One product with the page sensor (0x0605: the chip latches the page end)
// and one without (0x0601: the driver watches the paper bit and counts its post-feed); every
// page is measured against the same card scanned at speed 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "device_test_env.h"
#include "virtual_pages.h"
#include "virtual_pages_environment.h"

namespace orvel::device {
namespace {

using pages::Page;
using pages::pageRequest;

// Card: 2.00 x 1.25 inch against the right-hand border, the window 0.10 inch wider.
constexpr int16_t kCardWidth = 200;
constexpr int16_t kCardHeight = 125;
constexpr int16_t kWindowWidth = kCardWidth + 10;
constexpr int16_t kDpi = 300;
// Card rows of a 300 dpi page.
constexpr int32_t kCardLines = kCardHeight * kDpi / 100;
// Lines fault positions count from the scan's start, while the card's leading edge travels the
// 0.74 in from the paper sensor to the image line: the line at which half of the card has been
// scanned.
constexpr int32_t kPathLines = 74 * kDpi / 100;
constexpr int32_t kHalfCardLine = kPathLines + kCardLines / 2;
// The line at which a quarter of the card has been scanned: the card still covers the paper
// sensor (its tail clears it at line kCardLines).
constexpr int32_t kQuarterCardLine = kPathLines + kCardLines / 4;
static_assert(kQuarterCardLine < kCardLines);
// The page ends on the products without the page sensor are seen between transfers of 20 lines.
constexpr int32_t kTransferLines = 20;
// Real time, unscaled: 1.5 ms a colour line at 300 dpi. The products without the page sensor
// count their post-feed from the lines read when the paper bit shows the card gone, so a scan
// thread that lags more than the post-feed's rounding behind the chip cuts the page short; the
// sanitizer build's thread keeps up with real time, not with speed 0.5 (measured there: pages
// of 0x0601 20 to 40 lines short).
constexpr double kRealTime = 1.0;

[[maybe_unused]] const auto* const kOlderFaultsEnvironment =
    ::testing::AddGlobalTestEnvironment(new pages::OlderPagesEnvironment("older-faults"));

using Env = pages::OlderPagesEnvironment;

using pages::threadCount;
using pages::threadCountSettledAt;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class OlderFaults : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    ASSERT_NE(Env::scanner, nullptr);
    for (const auto& name : Env::scanner->feederCards())
      std::filesystem::remove(Env::scanner->dir() / "feeder" / name);
    ASSERT_TRUE(pages::useProduct(*Env::scanner, GetParam()));
    ASSERT_TRUE(Env::scanner->setSpeed(0));
    calibrate();
  }
  void TearDown() override {
    Env::scanner->plugIn();
    for (auto fault : {vscan::Fault::UnplugAtLine, vscan::Fault::JamAtLine,
                       vscan::Fault::PullCardAtLine, vscan::Fault::DoubleFeedAt})
      Env::scanner->clearFault(fault);
    Env::scanner->setSpeed(0);
    // A card a failed page left in the paper path would come first in the next case's scan.
    Env::lib.motorMove(1, 900);
  }

  static void insert(const vscan::CardImage& card) {
    ASSERT_TRUE(pages::insertCard(*Env::scanner, card));
  }
  // At speed 0, so that pages start at the card's top edge.
  static void calibrate() {
    ASSERT_TRUE(pages::calibrate(Env::lib, *Env::scanner)) << Env::lib.lastError();
  }
  static ScanParameter request() { return pageRequest(QDX450_MODE_COLOR, kDpi, 0, kWindowWidth); }
  // The test card scanned at speed 0 with no fault: what every page here is measured against.
  static Page reference() {
    insert(pages::testCard(kCardWidth, kCardHeight));
    const Page page = pages::scanPage(Env::lib, request());
    EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
    return page;
  }
  // With the faults gone, no lock is left and the next page is the reference's. Two scans of
  // the same card differ by their noise, about 36.5 dB page against page (35.0 the lowest seen):
  // the bounds of 33 dB leave room for it.
  static void expectNextJobWhole(const Page& ref) {
    EXPECT_EQ(Env::lib.hasDevice(), 1) << "no lock left behind";
    ASSERT_EQ(Env::lib.motorMove(1, 900), 1);  // run out what the page left inside
    insert(pages::testCard(kCardWidth, kCardHeight));
    const Page next = pages::scanPage(Env::lib, request());
    EXPECT_TRUE(next.started && !next.readFailed && next.stopped);
    EXPECT_EQ(next.lines(), ref.lines());
    EXPECT_GT(pages::pagePsnr(next, ref), 33.0);
  }
};

// Real time: the chip makes its lines at the line period whether read or not, the page end and
// the feed-out run against a moving card. A host that keeps up gets the speed-0 page, line for
// line; the card leaves.
TEST_P(OlderFaults, RealTimePagesEqualTheSpeedZeroPage) {
  const Page ref = reference();
  ASSERT_TRUE(Env::scanner->setSpeed(kRealTime));
  const int threadsBefore = threadCount();
  insert(pages::testCard(kCardWidth, kCardHeight));
  const auto start = std::chrono::steady_clock::now();
  const Page page = pages::scanPage(Env::lib, request());
  const double seconds = secondsSince(start);
  const double psnr = pages::pagePsnr(page, ref);
  std::printf("product 0x%04X in real time: %u lines (%u at speed 0) in %.2f s, PSNR %.1f dB\n",
              GetParam(), page.lines(), ref.lines(), seconds, psnr);
  EXPECT_TRUE(page.started && !page.readFailed && page.stopped) << Env::lib.lastError();
  EXPECT_TRUE(page.jobEnded);
  EXPECT_EQ(page.lines(), ref.lines());
  EXPECT_GT(psnr, 33.0) << "rows missing or out of order";
  EXPECT_LT(seconds, 20.0) << "no hang";
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";
  EXPECT_TRUE(Env::scanner->feederCards().empty()) << "the feed-out ran the card out";
  expectNextJobWhole(ref);
}

// The scanner pulled mid-page: the read fails with the device code after the lines before it,
// and once it is plugged in again the next job works.
TEST_P(OlderFaults, AnUnplugMidPageFailsTheReadAndThePlugInBringsItBack) {
  const Page ref = reference();
  const int threadsBefore = threadCount();
  insert(pages::testCard(kCardWidth, kCardHeight));
  ASSERT_TRUE(Env::scanner->setFault(vscan::Fault::UnplugAtLine, kHalfCardLine));
  const Page page = pages::scanPage(Env::lib, request(), 64 * 1024);
  ASSERT_TRUE(page.started);
  EXPECT_TRUE(page.readFailed);
  EXPECT_EQ(page.readCode, QDX450_ERROR_DEVICE);
  EXPECT_GT(page.lines(), 0u) << "the lines before the loss arrive";
  EXPECT_LT(page.lines(), ref.lines());
  EXPECT_GT(pages::pagePsnr(page, ref), 33.0) << "the lines before the loss are the card's";
  EXPECT_FALSE(page.stopped);
  EXPECT_EQ(page.stopCode, QDX450_ERROR_DEVICE);
  EXPECT_TRUE(page.jobEnded);
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";
  EXPECT_EQ(Env::lib.hasDevice(), 0) << "the scanner is gone";

  ASSERT_TRUE(Env::scanner->clearFault(vscan::Fault::UnplugAtLine));
  Env::scanner->plugIn();
  expectNextJobWhole(ref);
}

// Faults of the paper path at a line of the page, at speed 0 and in real time: the page ends in
// bounded time, the job ends, no thread or lock is left, and with the fault gone the next page
// is whole.
TEST_P(OlderFaults, PaperPathFaultsEndThePageAndTheNextJobIsWhole) {
  const Page ref = reference();
  for (const double speed : {0.0, kRealTime}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    ASSERT_TRUE(Env::scanner->setSpeed(speed));

    // Pulled out by hand with a quarter of it scanned, while it still covers the paper sensor:
    // the sensor clears early, so the page ends early (by the rest of the card's length) with
    // the rows scanned so far, and the card is gone.
    {
      SCOPED_TRACE("card pulled");
      insert(pages::testCard(kCardWidth, kCardHeight));
      ASSERT_TRUE(Env::scanner->setFault(vscan::Fault::PullCardAtLine, kQuarterCardLine));
      const auto start = std::chrono::steady_clock::now();
      const Page page = pages::scanPage(Env::lib, request());
      std::printf("product 0x%04X speed %.1f, card pulled at line %d: %u lines in %.2f s\n",
                  GetParam(), speed, kQuarterCardLine, page.lines(), secondsSince(start));
      EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
      EXPECT_NEAR(page.lines(), ref.lines() - (kCardLines - kQuarterCardLine), 2 * kTransferLines);
      Page before = ref;
      before.bytes.resize(std::size_t{kCardLines / 4 - 8} * ref.lineBytes);
      EXPECT_GT(pages::pagePsnr(page, before), 33.0) << "the rows before the pull";
      EXPECT_TRUE(Env::scanner->feederCards().empty()) << "the card is out";
      ASSERT_TRUE(Env::scanner->clearFault(vscan::Fault::PullCardAtLine));
      expectNextJobWhole(ref);
    }

    // Two cards drawn in together: one piece of paper twice as long to the paper sensor, so the
    // page holds both, one after the other; both leave.
    {
      SCOPED_TRACE("double feed");
      insert(pages::testCard(kCardWidth, kCardHeight));
      insert(pages::testCard(kCardWidth, kCardHeight));
      ASSERT_TRUE(Env::scanner->setFault(vscan::Fault::DoubleFeedAt, 0));
      const Page page = pages::scanPage(Env::lib, request());
      std::printf("product 0x%04X speed %.1f, double feed: %u lines (one card %u)\n", GetParam(),
                  speed, page.lines(), ref.lines());
      EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
      EXPECT_NEAR(page.lines(), ref.lines() + kCardLines, 2 * kTransferLines);
      // The second card's rows follow the first's: its bar where the first card's bar is, one
      // card later.
      Page second;
      second.lineBytes = page.lineBytes;
      const std::size_t offset = std::size_t{kCardLines} * page.lineBytes;
      if (page.bytes.size() > offset)
        second.bytes.assign(page.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            page.bytes.end());
      Page first = ref;
      first.bytes.resize(std::min(first.bytes.size(), std::size_t{kCardLines} * page.lineBytes));
      EXPECT_GT(pages::pagePsnr(page, first), 30.0) << "the first card";
      EXPECT_GT(pages::pagePsnr(second, first), 30.0) << "the second card";
      EXPECT_TRUE(Env::scanner->feederCards().empty()) << "both cards leave together";
      ASSERT_TRUE(Env::scanner->clearFault(vscan::Fault::DoubleFeedAt));
      expectNextJobWhole(ref);
    }
  }
}

// A jam with a quarter of the card scanned: the card stands on the paper sensor, so no page end
// comes, and the job must not hang. The caller stops the page at a length of its own (here three
// card pages): the stop ends promptly and the jam lets go once the scan stops. At speed 0 the
// feed-out's whole move runs before the sensor is polled and the card leaves; in real time the
// feed-out ends after its run-out of 408 steps past the sensor (0.68 in, as on the newer chip,
// plus the short ramp of the move's table), short of this path's 0.74 in to the image line, and
// the card stays in the scanner (measured).
TEST_P(OlderFaults, AJammedPageEndsAtTheCallersStop) {
  const Page ref = reference();
  const uint32_t callersLimit = 3 * ref.lines();
  for (const double speed : {0.0, kRealTime}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    ASSERT_TRUE(Env::scanner->setSpeed(speed));
    const int threadsBefore = threadCount();
    insert(pages::testCard(kCardWidth, kCardHeight));
    ASSERT_TRUE(Env::scanner->setFault(vscan::Fault::JamAtLine, kQuarterCardLine));
    const ScanParameter p = request();
    ASSERT_EQ(Env::lib.startScan(), 1);
    ASSERT_EQ(Env::lib.setScanParameter(&p), 1);
    ASSERT_EQ(Env::lib.startScanPage(), 1);
    std::vector<uint8_t> block(64 * 1024);
    uint32_t lines = 0;
    uint32_t received = 0;
    int rc = 1;
    while (lines < callersLimit &&
           (rc = Env::lib.readData(block.data(), static_cast<uint32_t>(block.size()), &received)) ==
               1 &&
           received > 0)
      lines += received / pages::lineBytes(p);
    const auto stopStart = std::chrono::steady_clock::now();
    const int stopped = Env::lib.stopScanPage();
    const double stopSeconds = secondsSince(stopStart);
    std::printf("product 0x%04X speed %.1f, jam at line %d: %u lines read, stop %d in %.2f s\n",
                GetParam(), speed, kQuarterCardLine, lines, stopped, stopSeconds);
    EXPECT_EQ(rc, 1) << "the jammed page failed before the caller's limit";
    EXPECT_GE(lines, callersLimit) << "a jammed page ended as if the card had left";
    EXPECT_EQ(stopped, 1) << Env::lib.lastError();
    EXPECT_LT(stopSeconds, 5.0);
    EXPECT_EQ(Env::lib.stopScan(), 1);
    EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore) << "no scan thread left behind";
    // The library drives its own copy of the chip model: the files tell where the card is.
    const bool out = Env::scanner->feederCards().empty();
    std::printf("  after the feed-out the card is %s\n", out ? "out" : "still in the scanner");
    if (speed == 0) {
      EXPECT_TRUE(out) << "the feed-out ran the card out";
    }
    ASSERT_TRUE(Env::scanner->clearFault(vscan::Fault::JamAtLine));
    expectNextJobWhole(ref);
  }
}

// Left to run, a jammed page on the product with the page sensor ends at the chip's most lines
// of a sheet page (12000 channel lines, register 0x95), with the device code: the page end the
// chip never saw. The empty path ahead of the card's top edge is not part of the page.
TEST(OlderJam, APageSensorPageLeftToRunFailsAtTheChipsLimit) {
  ASSERT_TRUE(pages::useProduct(*Env::scanner, 0x0605));
  ASSERT_TRUE(Env::scanner->setSpeed(0));
  for (const auto& name : Env::scanner->feederCards())
    std::filesystem::remove(Env::scanner->dir() / "feeder" / name);
  ASSERT_TRUE(Env::scanner->insertCard("jammed", pages::testCard(kCardWidth, kCardHeight)));
  ASSERT_TRUE(Env::scanner->setFault(vscan::Fault::JamAtLine, kQuarterCardLine));
  const Page page =
      pages::scanPage(Env::lib, pageRequest(QDX450_MODE_COLOR, kDpi, 0, kWindowWidth));
  std::printf("0x0605 jammed page left to run: %u lines, read code %u\n", page.lines(),
              page.readCode);
  EXPECT_TRUE(page.readFailed);
  EXPECT_EQ(page.readCode, QDX450_ERROR_DEVICE);
  EXPECT_EQ(page.lines(), 12000u / 3 - kPathLines);
  EXPECT_TRUE(page.jobEnded);
  ASSERT_TRUE(Env::scanner->clearFault(vscan::Fault::JamAtLine));
  ASSERT_EQ(Env::lib.motorMove(1, 900), 1);
  EXPECT_TRUE(Env::scanner->feederCards().empty());
}

std::string productName(const ::testing::TestParamInfo<uint16_t>& param) {
  char name[16];
  std::snprintf(name, sizeof name, "p%04X", param.param);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Products, OlderFaults, ::testing::Values(0x0601, 0x0605), productName);

// A host far slower than the chip (speed 0.1, a 4 x 5 in photo at 600 dpi, the host taking
// 256 KiB per 80 ms): the ring and the chip's image buffer fill and the chip drops lines. The
// page must fail with the device code or be whole, never come back as a good page with rows
// missing or cut short. Disabled: the older chip reports no bytes waiting and, without the page
// sensor, no scan count, so the driver cannot see the loss. Measured: 0x0601 delivers 1508 of
// 3028 lines with rows missing (PSNR 32 dB against speed 0) as a good page; 0x0605 fails with
// the device code, but only after the 60 s transfer limit (its lines 19.5 dB).
TEST_P(OlderFaults, DISABLED_AHostTooSlowForTheChipsBufferGetsAFailedOrWholePage) {
  // More than the ring's 10 MiB, less than the 12000 channel lines of a page sensor's page.
  const vscan::CardImage card = pages::testCard(400, 500);
  const ScanParameter p = pageRequest(QDX450_MODE_COLOR, 600, 0, 410);
  insert(card);
  const Page ref = pages::scanPage(Env::lib, p, 256 * 1024);
  ASSERT_TRUE(ref.started && !ref.readFailed && ref.stopped);
  ASSERT_TRUE(Env::scanner->setSpeed(0.1));
  insert(card);
  const auto start = std::chrono::steady_clock::now();
  const Page page = pages::scanPage(Env::lib, p, 256 * 1024, std::chrono::milliseconds(80));
  const double seconds = secondsSince(start);
  const double psnr = pages::pagePsnr(page, ref);
  std::printf(
      "product 0x%04X, too slow a host: %u lines (%u at speed 0), read %s, %.2f s, "
      "PSNR %.1f dB\n",
      GetParam(), page.lines(), ref.lines(), page.readFailed ? "failed" : "ended", seconds, psnr);
  if (page.readFailed) {
    EXPECT_EQ(page.readCode, QDX450_ERROR_DEVICE);
    EXPECT_LT(seconds, 30.0) << "the failure waited for the transfer limit";
  } else {
    EXPECT_EQ(page.lines(), ref.lines()) << "a page cut short passed for a good one";
    EXPECT_GT(psnr, 35.0) << "a page with rows missing passed for a good one";
  }
  EXPECT_TRUE(page.jobEnded);
}

}  // namespace
}  // namespace orvel::device
