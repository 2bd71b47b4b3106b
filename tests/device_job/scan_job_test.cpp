// The scan job against a scanner whose raw lines the test chooses: the chip settings a request
// turns into, the page through the ring and the pipeline (top edge, top skip, shading, tone,
// scaling, conversions), the hand-over in whole lines, the page end, and the faults of a lost or
// stalled scanner. Default calibration throughout unless a test writes a calibration file:
// white 200 above black 4, so raw 4 is black (0) and raw 204 is white (250 before the tone).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/calibration/calibration_record.h"
#include "core/job/one_line.h"
#include "core/job/scan_job.h"
#include "core/job/scan_to_bmp.h"
#include "core/pipeline/response_curves.h"
#include "fake_page_device.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/scan_request.h"
#include "orvel/test/temp_dir.h"

namespace orvel::device {
namespace {

using testing::FakePageDevice;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kBackground = 4;  // raw empty paper path
constexpr uint8_t kWhite = 204;     // raw white card
constexpr uint8_t kGrey = 104;      // raw mid-grey card: (104 - 4) * 250 / 200 = 125

ScanParameter request(int16_t mode, int16_t xDpi, int16_t width = 100, int16_t left = 0,
                      int16_t top = 0, int16_t grayChannel = 0) {
  return orvel::test::scanRequest(mode, xDpi, left, width, top, grayChannel);
}

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_.setScanning(true);
    job_ = std::make_unique<ScanJob>(device_, trace_, lock_,
                                     JobFiles{dir_ / "ORV450.CLB", dir_ / "ORV450dr.ini"});
  }
  void TearDown() override { job_.reset(); }

  // Empty path before `edge`, then the card: white lines up to `grey`, grey lines after.
  void cardFrom(uint32_t edge, uint32_t grey) {
    device_.content = [edge, grey](uint32_t line, uint32_t) {
      return line < edge ? kBackground : line < grey ? kWhite : kGrey;
    };
  }

  // Reads the whole page in requests of `linesPerRequest` lines; the lines as delivered.
  std::vector<std::vector<uint8_t>> readPage(uint32_t linesPerRequest) {
    const uint32_t lineBytes = job_->outputLineBytes();
    std::vector<uint8_t> buffer(std::size_t{linesPerRequest} * lineBytes + 7);
    std::vector<std::vector<uint8_t>> lines;
    for (;;) {
      uint32_t received = 0xDEAD;
      EXPECT_TRUE(
          job_->Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received));
      EXPECT_EQ(received % lineBytes, 0u);
      if (received == 0) break;
      for (uint32_t k = 0; k < received / lineBytes; ++k)
        lines.emplace_back(buffer.begin() + k * lineBytes, buffer.begin() + (k + 1) * lineBytes);
    }
    return lines;
  }

  std::vector<std::vector<uint8_t>> scanPage(const ScanParameter& p, uint32_t linesPerRequest = 7) {
    EXPECT_TRUE(job_->Dev_SetScanParameter(p));
    EXPECT_TRUE(job_->Dev_StartScan());
    auto lines = readPage(linesPerRequest);
    EXPECT_TRUE(job_->Dev_StopScan());
    EXPECT_FALSE(job_->pageRunning());
    return lines;
  }

  orvel::test::TempDir temp_{"orv-scan-job"};
  std::filesystem::path dir_ = temp_.path();
  FakePageDevice device_;
  Tracer trace_{"test", true};
  LibraryLock lock_{nullptr, nullptr};
  std::unique_ptr<ScanJob> job_;
};

// ---- Parameters into chip settings ----

// The older generation's sensor: its own start pixels, even windows, dividers 1 and 2.
TEST_F(ScanJobTest, OlderGenerationRequestsTakeItsSensorGeometry) {
  struct Case {
    uint16_t product;
    int16_t mode, xDpi, left, width;
    uint16_t resolution;
    uint32_t pixelStart, pixels;
    uint8_t stepDivider;
  };
  const Case cases[] = {
      {0x0605, QDX450_MODE_COLOR, 600, 0, 410, 600, 148, 2460, 1},
      {0x0607, QDX450_MODE_COLOR, 600, 0, 410, 600, 152, 2460, 1},
      {0x0601, QDX450_MODE_COLOR, 300, 0, 410, 300, 216, 1230, 2},
      {0x0607, QDX450_MODE_COLOR, 200, 0, 410, 300, 244, 1230, 2},
      // 333 pixels become 334; the start counts from the window's right edge.
      {0x0603, QDX450_MODE_COLOR, 300, 10, 111, 300, 216 + 289 * 6, 334, 2},
      // Grey on 0x0605 is one channel at 600 dpi; on 0x0601 colour at 300.
      {0x0605, QDX450_MODE_GRAY, 300, 0, 410, 600, 148, 2460, 1},
      {0x0601, QDX450_MODE_GRAY, 300, 0, 410, 300, 216, 1230, 2},
  };
  device_.chipGeneration = Generation::Older;
  for (const Case& c : cases) {
    device_.product = c.product;
    ASSERT_TRUE(job_->Dev_SetScanParameter(request(c.mode, c.xDpi, c.width, c.left, 0, 0)));
    const ChipSettings& s = job_->chipSettings();
    SCOPED_TRACE(::testing::Message() << "product " << std::hex << c.product << std::dec << " dpi "
                                      << c.xDpi << " width " << c.width);
    EXPECT_EQ(s.xRes, c.resolution);
    EXPECT_EQ(s.pixelStart, c.pixelStart);
    EXPECT_EQ(s.pixels, c.pixels);
    EXPECT_EQ(s.stepDivider, c.stepDivider);
  }
}

TEST_F(ScanJobTest, RequestsBecomeTheChipSettingsOfTheirProductAndResolution) {
  struct Case {
    uint16_t product;
    int16_t mode, xDpi, left, width, top, grayChannel;
    uint8_t bitsPerPixel;
    uint16_t resolution;
    uint32_t pixelStart, pixels;
    uint8_t channel;
    int32_t topSkip;
  };
  const Case cases[] = {
      // Grey on a product without one-channel scans: colour at the chip.
      {0x0608, QDX450_MODE_GRAY, 200, 0, 410, 0, 0, 24, 300, 480, 1230, 0, 0},
      {0x0608, QDX450_MODE_LINEART, 600, 0, 410, 0, 0, 24, 600, 336, 2460, 0, 0},
      // Colour: 300 dpi up to 300, 600 above.
      {0x0609, QDX450_MODE_COLOR, 200, 0, 410, 0, 0, 24, 300, 480, 1230, 0, 0},
      {0x0609, QDX450_MODE_COLOR, 300, 0, 410, 0, 0, 24, 300, 480, 1230, 0, 0},
      {0x0609, QDX450_MODE_COLOR, 400, 0, 410, 0, 0, 24, 600, 336, 2460, 0, 0},
      // One channel always at 600; the caller's green 0, red 1, blue 2 become 1, 0, 2.
      {0x0609, QDX450_MODE_GRAY, 75, 0, 410, 0, 0, 8, 600, 336, 2460, 1, 0},
      {0x0605, QDX450_MODE_HALFTONE, 150, 0, 410, 0, 1, 8, 600, 336, 2460, 0, 0},
      {0x0607, QDX450_MODE_GRAY, 300, 0, 410, 0, 2, 8, 600, 336, 2460, 2, 0},
      {0x060B, QDX450_MODE_GRAY, 300, 0, 410, 0, 1, 8, 600, 336, 2460, 0, 0},
      // A window: its right edge sets the start, counted from the bed's right side.
      {0x0609, QDX450_MODE_COLOR, 600, 100, 200, 25, 0, 24, 600, 336 + 110 * 12, 1200, 0, 150},
      {0x0609, QDX450_MODE_COLOR, 100, 10, 350, 50, 0, 24, 300, 480 + 50 * 12, 1050, 0, 150},
  };
  for (const Case& c : cases) {
    device_.product = c.product;
    ASSERT_TRUE(
        job_->Dev_SetScanParameter(request(c.mode, c.xDpi, c.width, c.left, c.top, c.grayChannel)));
    const ChipSettings& s = job_->chipSettings();
    SCOPED_TRACE(::testing::Message() << "product " << std::hex << c.product << std::dec << " mode "
                                      << c.mode << " dpi " << c.xDpi);
    EXPECT_EQ(s.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(s.oneChannel, c.bitsPerPixel == 8);
    EXPECT_EQ(s.xRes, c.resolution);
    EXPECT_EQ(s.yRes, c.resolution);
    EXPECT_EQ(s.pixelStart, c.pixelStart);
    EXPECT_EQ(s.pixels, c.pixels);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(job_->topSkipLines(), c.topSkip);
    EXPECT_EQ(s.lines, 0xFFFFu);
    EXPECT_EQ(s.stepDivider, c.resolution == 600 ? 2 : 4);
    EXPECT_FLOAT_EQ(s.linePeriod, c.resolution / 600.0f);
    EXPECT_FLOAT_EQ(s.exposureRed, c.resolution * 0.7f / 600);
    EXPECT_FLOAT_EQ(s.exposureBlue, c.resolution * 0.4f / 600);
    EXPECT_TRUE(s.sheetMode);
    EXPECT_EQ(s.lampMode, 1);
    EXPECT_FALSE(s.noMotor);
  }
}

TEST_F(ScanJobTest, RefusesAnUnknownGreyChannelAndWindowsOffTheBed) {
  EXPECT_FALSE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 300, 100, 0, 0, 3)));
  // A colour chip scan takes no channel.
  EXPECT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_COLOR, 300, 100, 0, 0, 3)));
  struct Case {
    int16_t left, width, top, xDpi;
  };
  for (const Case c : {Case{0, 0, 0, 300},
                       {-1, 100, 0, 300},
                       {0, 411, 0, 300},
                       {400, 20, 0, 300},
                       {0, 100, -1, 300},
                       {0, 100, 0, 0},
                       {0, 100, 0, 601},
                       {0, -5, 0, 300}})
    EXPECT_FALSE(
        job_->Dev_SetScanParameter(request(QDX450_MODE_COLOR, c.xDpi, c.width, c.left, c.top)))
        << c.left << " " << c.width << " " << c.top << " " << c.xDpi;
  EXPECT_FALSE(job_->Dev_StartScan()) << "no page without accepted parameters";
  EXPECT_FALSE(job_->pageRunning());
}

// ---- The page through the ring and the pipeline ----

TEST_F(ScanJobTest, ThePageStartsAtTheCardsTopEdgeAndEndsWithTheCard) {
  device_.pageLines = 600;
  cardFrom(45, 50);  // blocks of 20: the first two hold no card and are dropped
  const auto lines = scanPage(request(QDX450_MODE_GRAY, 600));
  ASSERT_EQ(lines.size(), 600u - 45);
  const uint8_t white = kResponseRed[250];  // grey from green: the red tone table
  const uint8_t grey = kResponseRed[125];
  EXPECT_EQ(lines.front(), std::vector<uint8_t>(600, white));
  EXPECT_EQ(lines[4], std::vector<uint8_t>(600, white));
  EXPECT_EQ(lines[5], std::vector<uint8_t>(600, grey));
  EXPECT_EQ(lines.back(), std::vector<uint8_t>(600, grey));
  EXPECT_TRUE(device_.pageEndedByThread());
  EXPECT_EQ(device_.feedOuts(), std::vector<int32_t>{900});
  EXPECT_EQ(device_.gains(), (std::vector<uint8_t>{170, 170, 170}));
}

// An older product without the page sensor: the page runs on for 0.74 inch of lines after the
// block that saw the paper gone, counted in whole blocks, and the feed-out still runs.
TEST_F(ScanJobTest, OlderProductWithoutPageSensorEndsAPostFeedAfterThePaperHasGone) {
  device_.chipGeneration = Generation::Older;
  device_.product = 0x0601;
  device_.pageLines = 600;  // the paper is seen gone at line 600 - 426 = 174
  cardFrom(45, 50);
  const auto lines = scanPage(request(QDX450_MODE_COLOR, 600));
  // Gone after the block that ends at 180; 1332 / 3 = 444 lines of post-feed take 23 blocks of
  // 20 (460 lines); the first 45 lines precede the card.
  EXPECT_EQ(lines.size(), 180u + 460u - 45u);
  EXPECT_FALSE(device_.pageEndedByThread());
  EXPECT_EQ(device_.feedOuts(), std::vector<int32_t>{900});
}

TEST_F(ScanJobTest, TopSkipLongerThanTheFirstBlockGoesOnIntoTheNextBlocks) {
  device_.pageLines = 700;
  cardFrom(45, 45 + 60);  // white exactly over the 60 skipped lines
  const auto lines = scanPage(request(QDX450_MODE_GRAY, 600, 100, 0, /*top=*/10));
  ASSERT_EQ(lines.size(), 700u - 45 - 60);
  EXPECT_EQ(lines.front(), std::vector<uint8_t>(600, kResponseRed[125]));
}

TEST_F(ScanJobTest, TheLineBufferHandsOverWholeLinesOnlyAndTheRestNextTime) {
  device_.pageLines = 500;
  cardFrom(0, 0);
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600, 50)));  // 300 bytes
  ASSERT_EQ(job_->outputLineBytes(), 300u);
  ASSERT_TRUE(job_->Dev_StartScan());
  std::vector<uint8_t> buffer(1000, 0xEE);
  uint32_t received = 0;
  ASSERT_TRUE(job_->Dev_ReadData(buffer.data(), 1000, received));
  EXPECT_EQ(received, 900u);
  EXPECT_EQ(buffer[899], kResponseRed[125]);
  EXPECT_EQ(buffer[900], 0xEE) << "nothing beyond the whole lines";
  ASSERT_TRUE(job_->Dev_ReadData(buffer.data(), 299, received));
  EXPECT_EQ(received, 0u) << "less than a line asks for nothing";
  uint32_t total = 3;
  while (job_->Dev_ReadData(buffer.data(), 1000, received) && received != 0)
    total += received / 300;
  EXPECT_EQ(total, 500u);
  // After the page end: success with nothing, as often as asked.
  for (int i = 0; i < 2; ++i) {
    received = 1;
    EXPECT_TRUE(job_->Dev_ReadData(buffer.data(), 1000, received));
    EXPECT_EQ(received, 0u);
  }
  EXPECT_TRUE(job_->Dev_StopScan());
}

TEST_F(ScanJobTest, DeliveredBytesDoNotDependOnHowTheCallerCutsTheRequests) {
  device_.pageLines = 640;
  // A light margin the edge search finds, then a pattern that changes along and across lines.
  device_.content = [](uint32_t line, uint32_t i) {
    if (line < 30) return kBackground;
    return static_cast<uint8_t>(i % 60 < 20 ? kWhite : 40 + (line * 7 + i * 13) % 180);
  };
  for (const int16_t mode : {QDX450_MODE_COLOR, QDX450_MODE_LINEART, QDX450_MODE_HALFTONE}) {
    for (const int16_t dpi : {int16_t{600}, int16_t{200}}) {
      const auto one = scanPage(request(mode, dpi), 1);
      const auto many = scanPage(request(mode, dpi), 333);
      EXPECT_EQ(one, many) << "mode " << mode << " dpi " << dpi;
      EXPECT_FALSE(one.empty());
    }
  }
}

TEST_F(ScanJobTest, EveryModeDeliversLinesOfTheRequestedWidth) {
  device_.pageLines = 600;
  cardFrom(0, 0);
  struct Case {
    uint16_t product;
    int16_t mode;
    int16_t dpi;
    uint32_t lineBytes;
  };
  // width 1.00 inch: dpi pixels per line.
  for (const Case c : {Case{0x0609, QDX450_MODE_COLOR, 75, 225},
                       {0x0609, QDX450_MODE_COLOR, 600, 1800},
                       {0x0609, QDX450_MODE_GRAY, 150, 150},
                       {0x0608, QDX450_MODE_GRAY, 150, 150},
                       {0x0609, QDX450_MODE_HALFTONE, 100, 100},
                       {0x0608, QDX450_MODE_HALFTONE, 100, 100},
                       {0x0609, QDX450_MODE_LINEART, 75, 10},
                       {0x0608, QDX450_MODE_LINEART, 400, 50}}) {
    device_.product = c.product;
    const auto lines = scanPage(request(c.mode, c.dpi));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].size(), c.lineBytes) << c.mode << " " << c.dpi;
    const std::size_t expected = std::size_t{600} * c.dpi / job_->chipSettings().xRes;
    EXPECT_NEAR(static_cast<double>(lines.size()), static_cast<double>(expected), 1.0)
        << c.mode << " " << c.dpi;
  }
}

TEST_F(ScanJobTest, GreyFromAColourScanIsTheMeanOfTheShadedChannels) {
  device_.product = 0x0608;
  device_.pageLines = 500;
  // Red white, green grey, blue black.
  device_.content = [](uint32_t, uint32_t i) {
    return i % 3 == 0 ? kWhite : i % 3 == 1 ? kGrey : kBackground;
  };
  const auto lines = scanPage(request(QDX450_MODE_GRAY, 600));
  ASSERT_EQ(lines.size(), 500u);
  const uint8_t mean =
      static_cast<uint8_t>((kResponseRed[250] + kResponseGreen[125] + kResponseBlue[0]) / 3);
  EXPECT_EQ(lines[100], std::vector<uint8_t>(600, mean));
}

TEST_F(ScanJobTest, GreyTakesItsToneFromTheBlockTheCallerKeepsForIt) {
  device_.pageLines = 500;
  cardFrom(0, 0);
  struct Case {
    int16_t grayChannel;
    int brightness[3];
  };
  // Green takes the red block, red the green block, blue its own.
  for (const Case c : {Case{0, {-60, 0, 0}}, Case{1, {0, -60, 0}}, Case{2, {0, 0, -60}}}) {
    ScanParameter p = request(QDX450_MODE_GRAY, 600, 100, 0, 0, c.grayChannel);
    p.red.brightness = static_cast<int16_t>(c.brightness[0]);
    p.green.brightness = static_cast<int16_t>(c.brightness[1]);
    p.blue.brightness = static_cast<int16_t>(c.brightness[2]);
    const auto lines = scanPage(p);
    ASSERT_FALSE(lines.empty());
    const auto& curve = c.grayChannel == 0   ? kResponseRed
                        : c.grayChannel == 1 ? kResponseGreen
                                             : kResponseBlue;
    EXPECT_EQ(lines[10][0], curve[125 - 60]) << "grey channel " << c.grayChannel;
  }
}

TEST_F(ScanJobTest, ACalibrationFileGivesTheEdgeReferencesGainsAndLevels) {
  CalibrationRecord r = defaultCalibrationRecord();
  r.afeGain[1] = 99;
  r.backgroundMean[0] = r.backgroundMean[1] = r.backgroundMean[2] = 0x0130;  // low byte 0x30
  for (auto& w : r.white600) std::memset(w, 250, sizeof w);
  for (auto& b : r.black600) std::memset(b, 0, sizeof b);
  std::ofstream(dir_ / "ORV450.CLB", std::ios::binary)
      .write(reinterpret_cast<const char*>(&r), sizeof r);
  // 0x2F stays below the reference, 0x30 reaches it.
  device_.pageLines = 500;
  device_.content = [](uint32_t line, uint32_t) { return uint8_t(line < 63 ? 0x2F : 0x30); };
  const auto lines = scanPage(request(QDX450_MODE_GRAY, 600));
  EXPECT_EQ(lines.size(), 500u - 63);
  EXPECT_EQ(lines[0][0], kResponseRed[0x30])
      << "white 250 above black 0: no change before the tone";
  EXPECT_EQ(device_.gains(), (std::vector<uint8_t>{170, 99, 170}));
}

// Before the first calibration the top edge is looked for at a fixed level; a card darker than
// it shows no edge. Such a card is not lost: once the page has ended without an edge, it comes
// whole, from the first line of the page.
TEST_F(ScanJobTest, ACardThatNeverShowsAnEdgeComesWholeFromThePagesFirstLine) {
  constexpr uint8_t kDarkCard = 20;  // below the uncalibrated reference, above the empty path
  device_.pageLines = 700;
  device_.content = [](uint32_t line, uint32_t) { return line < 50 ? kBackground : kDarkCard; };
  for (const uint32_t linesPerRequest : {7u, 1000u}) {
    SCOPED_TRACE(linesPerRequest);
    const auto lines = scanPage(request(QDX450_MODE_GRAY, 600), linesPerRequest);
    ASSERT_EQ(lines.size(), 700u);
    EXPECT_EQ(lines[0][0], kResponseRed[0]) << "the empty path first: raw 4 is black";
    EXPECT_EQ(lines[50][0], kResponseRed[(kDarkCard - 4) * 250 / 200]);
  }
  // The top skip counts from the page's first line then.
  ScanParameter skipped = request(QDX450_MODE_GRAY, 600);
  skipped.top = 10;  // 60 lines at 600 dpi
  EXPECT_EQ(scanPage(skipped).size(), 640u);
}

// ---- Faults ----

TEST_F(ScanJobTest, AFileScanWhoseFeedOutFailsKeepsTheImageAndReportsADeviceError) {
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  device_.pageLines = 800;  // one-channel lines come at 600 dpi: 400 rows at 300 dpi
  cardFrom(0, 150);
  device_.failFeedOut = true;
  ScanParameter p = request(QDX450_MODE_GRAY, 300);
  p.height = 100;  // 300 rows
  const std::filesystem::path target = dir_ / "card.bmp";
  uint16_t code = 0;
  EXPECT_TRUE(scanBmpImage(*job_, device_, lock_, trace_, target, p, code))
      << "the page was scanned";
  EXPECT_EQ(code, QDX450_ERROR_DEVICE) << "the card may still be inside";
  EXPECT_EQ(device_.feedOuts().size(), static_cast<std::size_t>(kBmpPageStopAttempts));
  imaging::BmpFile bmp(imaging::BmpFlavour::Device);
  ASSERT_TRUE(bmp.Open(target.string()));
  EXPECT_EQ(bmp.height(), 300);
  std::vector<uint8_t> row(bmp.GetStride());
  ASSERT_EQ(bmp.ReadRows(0, 1, row), 1u);
  EXPECT_EQ(row[0], kResponseRed[250]) << "the first scanned line, white, is the top row";
  ASSERT_EQ(bmp.ReadRows(299, 1, row), 1u);
  EXPECT_EQ(row[0], kResponseRed[125]) << "the last one grey";
  EXPECT_FALSE(
      std::filesystem::exists(dir_ / ("orvel-" + std::to_string(::getuid())) / "$tmpImg.bmp"));
  if (oldTmp != nullptr)
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(ScanJobTest, ALostOrStalledScannerHandsOverItsLinesThenFailsAndTheNextPageWorks) {
  constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* what;
    uint32_t failAt;
    uint32_t hangAt;
  };
  // A stalled transfer fails when its time limit has passed.
  for (const Case c : {Case{"lost", 300, kNever}, Case{"stalled", kNever, 200}}) {
    SCOPED_TRACE(c.what);
    device_.pageLines = 900;
    device_.failAtLine = c.failAt;
    device_.hangAtLine = c.hangAt;
    device_.transferLimit = std::chrono::milliseconds(400);
    cardFrom(0, 0);
    ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600)));
    ASSERT_TRUE(job_->Dev_StartScan());
    std::vector<uint8_t> buffer(600 * 1000);
    uint32_t received = 0;
    EXPECT_TRUE(job_->Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received));
    EXPECT_EQ(received, 600u * std::min(c.failAt, c.hangAt)) << "every line read before the fault";
    EXPECT_FALSE(job_->Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received));
    EXPECT_EQ(received, 0u);
    job_->Dev_StopScan();
    EXPECT_FALSE(job_->pageRunning());

    device_.failAtLine = device_.hangAtLine = kNever;
    EXPECT_EQ(scanPage(request(QDX450_MODE_GRAY, 600)).size(), 900u) << "the next page works";
  }
}

TEST_F(ScanJobTest, AFirstTransferThatFailsDoesNotLeaveTheReaderWaiting) {
  device_.failAtLine = 0;
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_COLOR, 300)));
  ASSERT_TRUE(job_->Dev_StartScan());
  std::vector<uint8_t> buffer(900 * 10);
  uint32_t received = 1;
  EXPECT_FALSE(job_->Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received));
  EXPECT_EQ(received, 0u);
  job_->Dev_StopScan();
}

TEST_F(ScanJobTest, StoppingDuringAStalledTransferWaitsForItAndFreesNothingEarlier) {
  // Longer than the stop's own wait: the stop reports the thread as stuck, then waits for the
  // transfer's time limit. Under the address sanitizer a thread touching the released ring
  // would show here.
  device_.pageLines = 900;
  device_.hangAtLine = 40;
  device_.transferLimit = std::chrono::milliseconds(ScanJob::kStopWaitMs + 500);
  cardFrom(0, 0);
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600)));
  ASSERT_TRUE(job_->Dev_StartScan());
  while (device_.reads() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  job_->Dev_StopScan();
  const auto took = Clock::now() - start;
  EXPECT_FALSE(job_->pageRunning());
  EXPECT_GE(took, std::chrono::milliseconds(5000)) << "the stop waits its 5000 ms";
  EXPECT_EQ(device_.stops(), 1) << "the chip is stopped only after the thread has gone";
}

TEST_F(ScanJobTest, StoppingAPageNobodyReadsEndsTheThreadPromptly) {
  device_.pageLines = 60000;  // more than the ring holds
  cardFrom(0, 0);
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_COLOR, 600, 410)));
  ASSERT_TRUE(job_->Dev_StartScan());
  // Fill the ring: 35 slots of 20 lines.
  while (device_.linesRead() < 35 * 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  EXPECT_TRUE(job_->Dev_StopScan());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(device_.linesRead(), 35u * 20) << "nothing read into a full ring";
}

TEST_F(ScanJobTest, TheEndOfTheScanJobStopsAPageLeftRunning) {
  device_.pageLines = 60000;
  cardFrom(0, 0);
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600)));
  ASSERT_TRUE(job_->Dev_StartScan());
  EXPECT_FALSE(job_->Dev_SetScanParameter(request(QDX450_MODE_COLOR, 600, 410)))
      << "the running page's buffers were sized from the current parameters";
  lock_.setScanning(false);
  job_->abandonPage();
  EXPECT_FALSE(job_->pageRunning());
}

TEST_F(ScanJobTest, ReadingWithoutAPageOrWithAnUnknownModeFails) {
  std::vector<uint8_t> buffer(4096);
  uint32_t received = 7;
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600)));
  EXPECT_FALSE(job_->Dev_ReadData(buffer.data(), 4096, received)) << "no page started";
  EXPECT_EQ(received, 0u);
  ScanParameter p = request(QDX450_MODE_GRAY, 600);
  p.mode = 4;
  ASSERT_TRUE(job_->Dev_SetScanParameter(p));
  ASSERT_TRUE(job_->Dev_StartScan());
  EXPECT_FALSE(job_->Dev_ReadData(buffer.data(), 4096, received));
  EXPECT_TRUE(job_->Dev_ReadData(nullptr, 0, received)) << "the release call";
  job_->Dev_StopScan();
}

TEST_F(ScanJobTest, AChipThatRefusesTheSetUpStartsNoPage) {
  device_.failSetUp = true;
  ASSERT_TRUE(job_->Dev_SetScanParameter(request(QDX450_MODE_GRAY, 600)));
  EXPECT_FALSE(job_->Dev_StartScan());
  EXPECT_FALSE(job_->pageRunning());
  EXPECT_EQ(device_.reads(), 0u);
}

// ---- Single lines ----

TEST(OneLineSeriesTest, SetsUpOnceReadsAHundredMoreAndStopsWithTheLastOfThem) {
  FakePageDevice device;
  device.content = [](uint32_t, uint32_t i) {
    return static_cast<uint8_t>(i % 3 == 0 ? kWhite : kGrey);
  };
  std::vector<uint8_t> in(sizeof(CalibrationRecord)), out(sizeof(CalibrationRecord));
  CalibrationRecord defaults = defaultCalibrationRecord();
  defaults.afeGain[2] = 77;
  std::memcpy(in.data(), &defaults, sizeof defaults);
  std::memcpy(out.data(), &defaults, sizeof defaults);
  OneLineSeries series;
  const OneLineSeries::Request colour{
      .mode = 3, .resolution = 600, .motor = false, .lamp = true, .shading = false, .channel = 0};
  for (int call = 1; call <= 102; ++call) {
    ASSERT_TRUE(series.scanOneLine(device, in.data(), out.data(), colour)) << call;
    const int setUps = call <= 101 ? 1 : 2;
    EXPECT_EQ(device.opens(), setUps) << call;
    EXPECT_EQ(device.starts(), setUps) << call;
    EXPECT_EQ(device.stops(), call <= 100 ? 0 : 1) << call;
    EXPECT_EQ(device.isOpen(), call <= 100 || call == 102) << call;
  }
  EXPECT_EQ(device.settings().pixels, 2464u);
  EXPECT_FALSE(device.settings().sheetMode);
  EXPECT_FALSE(device.motor());
  EXPECT_TRUE(device.lamp());
  EXPECT_EQ(device.gains(), (std::vector<uint8_t>{170, 170, 77})) << "the output record's codes";
  const auto* record = reinterpret_cast<const CalibrationRecord*>(out.data());
  EXPECT_EQ(record->white600[0][7], kWhite);
  EXPECT_EQ(record->white600[1][7], kGrey);
  EXPECT_EQ(record->white600[2][2463], kGrey);
  EXPECT_TRUE(series.scanOneLine(device, nullptr, out.data(), colour));
  EXPECT_EQ(series.counter(), 0u);
  EXPECT_FALSE(device.isOpen());
}

// The older generation's chip corrects the line itself: the input record's 600 dpi white line
// goes to the chip before the start, and the line comes back as the chip delivered it.
TEST(OneLineSeriesTest, OlderChipShadesInHardwareFromTheInputWhiteLine) {
  for (const int shading : {1, 0}) {
    FakePageDevice device;
    device.chipGeneration = Generation::Older;
    device.shadingExpected = shading != 0;
    device.content = [](uint32_t, uint32_t) { return kGrey; };
    std::vector<uint8_t> in(sizeof(CalibrationRecord)), out(sizeof(CalibrationRecord), 0);
    CalibrationRecord input = defaultCalibrationRecord();
    input.white600[1][5] = 123;
    std::memcpy(in.data(), &input, sizeof input);
    OneLineSeries series;
    const OneLineSeries::Request grey{.mode = 2,
                                      .resolution = 300,
                                      .motor = false,
                                      .lamp = true,
                                      .shading = shading != 0,
                                      .channel = 0};
    ASSERT_TRUE(series.scanOneLine(device, in.data(), out.data(), grey));
    ASSERT_EQ(device.shadingLoads().size(), shading != 0 ? 1u : 0u);
    if (shading != 0) {
      const std::vector<uint8_t>& white = device.shadingLoads()[0];
      ASSERT_EQ(white.size(), 3u * 2464) << "a white line of the 2464 sensor pixels per colour";
      EXPECT_EQ(device.shadingPixels(), 2464u);
      EXPECT_EQ(white[kCalibrationPixels600 + 5], 123);
      EXPECT_EQ(white[0], 200);
    }
    // No software shading on top: the grey level as read.
    const auto* record = reinterpret_cast<const CalibrationRecord*>(out.data());
    EXPECT_EQ(record->white300[0][0], kGrey);
    EXPECT_TRUE(series.scanOneLine(device, nullptr, nullptr, grey));
  }
}

TEST(OneLineSeriesTest, OneChannelLinesFillAllThreeArraysAndShadingUsesTheInputLevels) {
  FakePageDevice device;
  device.content = [](uint32_t, uint32_t) { return kWhite; };
  std::vector<uint8_t> in(sizeof(CalibrationRecord)), out(sizeof(CalibrationRecord), 0);
  const CalibrationRecord defaults = defaultCalibrationRecord();
  std::memcpy(in.data(), &defaults, sizeof defaults);
  OneLineSeries series;
  const OneLineSeries::Request grey{
      .mode = 2, .resolution = 300, .motor = true, .lamp = true, .shading = true, .channel = 1};
  ASSERT_TRUE(series.scanOneLine(device, in.data(), out.data(), grey));
  EXPECT_EQ(device.settings().pixels, 1232u);
  EXPECT_TRUE(device.settings().oneChannel);
  EXPECT_EQ(device.settings().channel, 0) << "the caller's 1 is red";
  EXPECT_TRUE(device.motor());
  const auto* record = reinterpret_cast<const CalibrationRecord*>(out.data());
  // (204 - 4) * 250 / (200 - 4) = 255, no tone curve.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(record->white300[c][0], 255);
    EXPECT_EQ(record->white300[c][1231], 255);
    EXPECT_EQ(record->white600[c][0], 0) << "the 600 dpi arrays stay as they were";
  }
  EXPECT_TRUE(series.scanOneLine(device, nullptr, nullptr, grey));
  EXPECT_FALSE(series.scanOneLine(device, in.data(), out.data(),
                                  {.mode = 3,
                                   .resolution = 1200,
                                   .motor = false,
                                   .lamp = true,
                                   .shading = false,
                                   .channel = 0}))
      << "a line beyond 600 dpi would not fit the arrays";
}

}  // namespace
}  // namespace orvel::device
