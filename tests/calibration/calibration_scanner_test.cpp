// Calibration through the exports of liborv450.so on the virtual scanner: a uniform mid-grey
// card and a business card scanned before and after QDX450_DoCalibration with a white sheet; the
// calibration failing (code 105, sheet ejected, the existing file untouched) without a sheet, with
// a dark one and with the scanner unplugged half-way; and QDX450_IsNeedCalibration on the file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_test_env.h"
#include "orv450.h"
#include "virtual_pages.h"
#include "virtual_pages_environment.h"

namespace orvel::device {
namespace {

namespace fs = std::filesystem;
using pages::Page;
using pages::pageRequest;

// One scanner folder and one loaded library for the whole program.
class CalibrationEnvironment : public pages::VirtualPagesEnvironment {
 public:
  CalibrationEnvironment() : VirtualPagesEnvironment("calibration") {}
  static inline QDX450_DoCalibrationFn doCalibration = nullptr;
  static inline QDX450_IsNeedCalibrationFn isNeedCalibration = nullptr;
  static inline QDX450_IsPaperInFn isPaperIn = nullptr;

 protected:
  void bind() override {
    doCalibration =
        reinterpret_cast<QDX450_DoCalibrationFn>(dlsym(lib.handle, "QDX450_DoCalibration"));
    isNeedCalibration =
        reinterpret_cast<QDX450_IsNeedCalibrationFn>(dlsym(lib.handle, "QDX450_IsNeedCalibration"));
    isPaperIn = reinterpret_cast<QDX450_IsPaperInFn>(dlsym(lib.handle, "QDX450_IsPaperIn"));
    ASSERT_TRUE(doCalibration && isNeedCalibration && isPaperIn);
  }
};

[[maybe_unused]] const auto* const kCalibrationEnvironment =
    ::testing::AddGlobalTestEnvironment(new CalibrationEnvironment);

// A calibration sheet: white, as wide as the bed, 4 in long (300 dpi).
vscan::CardImage whiteSheet() { return vscan::CardImage::filled(1230, 1200, 300, 255, 255, 255); }

// Spread of the per-column means of a colour page over its middle rows, the worse channel.
struct Spread {
  double range = 0;   // maximum minus minimum
  double stddev = 0;  // standard deviation
  double trend = 0;   // range of the means of 50 neighbouring columns
};

Spread columnSpread(const Page& page, uint32_t pixels) {
  Spread worst;
  const uint32_t first = page.lines() / 10;
  const uint32_t end = page.lines() * 7 / 10;
  // A few columns at each side lie on the card's edges.
  constexpr uint32_t kEdge = 4;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> means;
    for (uint32_t x = kEdge; x < pixels - kEdge; ++x) {
      double sum = 0;
      for (uint32_t l = first; l < end; ++l) sum += page.line(l)[3 * x + c];
      means.push_back(sum / (end - first));
    }
    const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
    double mean = 0;
    for (double m : means) mean += m;
    mean /= static_cast<double>(means.size());
    double squares = 0;
    for (double m : means) squares += (m - mean) * (m - mean);
    constexpr std::size_t kRun = 50;
    double lowRun = 1e9, highRun = -1e9;
    for (std::size_t x = 0; x + kRun <= means.size(); ++x) {
      double run = 0;
      for (std::size_t k = x; k < x + kRun; ++k) run += means[k];
      lowRun = std::min(lowRun, run / kRun);
      highRun = std::max(highRun, run / kRun);
    }
    worst.trend = std::max(worst.trend, highRun - lowRun);
    worst.range = std::max(worst.range, *hi - *lo);
    worst.stddev = std::max(worst.stddev, std::sqrt(squares / static_cast<double>(means.size())));
  }
  return worst;
}

class VirtualCalibration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(scanner_, nullptr);
    for (const auto& name : scanner_->feederCards()) fs::remove(scanner_->dir() / "feeder" / name);
    fs::remove(clbFile());
  }
  void TearDown() override {
    scanner_->plugIn();
    scanner_->clearFault(vscan::Fault::UnplugAtLine);
    // A sheet a failed case left inside would come first in the next case.
    Env::lib.motorMove(1, 900);
  }

  using Env = CalibrationEnvironment;
  static fs::path clbFile() { return Env::env->root() / "common" / "Orvel" / "ORV450.CLB"; }

  static void insert(const vscan::CardImage& card) {
    static int serial = 0;
    char name[32];
    std::snprintf(name, sizeof name, "card%05d", serial++);
    ASSERT_TRUE(scanner_->insertCard(name, card));
  }

  // A mid-grey card as wide as the bed, scanned in colour over the whole scan area.
  static Spread greyCardSpread(int16_t dpi) {
    insert(vscan::CardImage::filled(2460, 600, 600, 128, 128, 128));
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, dpi, 0, 410);
    const Page page = pages::scanPage(Env::lib, p);
    EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
    EXPECT_NEAR(page.lines(), dpi, dpi / 8) << "a page of the card's length";
    if (page.lines() < 10) return {1e9, 1e9};
    return columnSpread(page, 410u * static_cast<uint32_t>(dpi) / 100);
  }

  static std::vector<char> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static inline vscan::VirtualScanner*& scanner_ = CalibrationEnvironment::scanner;
};

TEST_F(VirtualCalibration, FlattensAMidGreyCardAtBothResolutions) {
  const Spread before600 = greyCardSpread(600);
  const Spread before300 = greyCardSpread(300);

  insert(whiteSheet());
  ASSERT_EQ(Env::doCalibration(), 1);
  EXPECT_EQ(Env::lib.lastError(), QDX450_SUCCESS);
  EXPECT_TRUE(scanner_->feederCards().empty());
  EXPECT_FALSE(scanner_->state().cardInside) << "the sheet was ejected";
  ASSERT_EQ(fs::file_size(clbFile()), 22220u);
  struct stat info {};
  ASSERT_EQ(::stat(clbFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  ASSERT_EQ(::stat(clbFile().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0775u) << "the scanner's users share the folder";
  EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << "no other account may remove or replace the file";
  int32_t needed = -1;
  Env::isNeedCalibration(&needed);
  EXPECT_EQ(needed, 0);

  const Spread after600 = greyCardSpread(600);
  const Spread after300 = greyCardSpread(300);
  std::printf("column means of a mid-grey card     range   stddev   trend\n");
  for (const auto& [name, spread] :
       {std::pair{"600 dpi before", before600}, std::pair{"600 dpi after", after600},
        std::pair{"300 dpi before", before300}, std::pair{"300 dpi after", after300}})
    std::printf("  %-32s %6.2f  %6.2f  %6.2f\n", name, spread.range, spread.stddev, spread.trend);
  // The virtual scanner's analogue noise includes a fraction of a level before the cut to 8
  // bits, so averaging lines recovers levels between codes; what the calibration corrects, the
  // light fall-off toward the ends and each pixel's own gain, must leave no trend and a spread of
  // a few levels; shading data taken from other pixels would not.
  EXPECT_LE(after600.trend, 1.0);
  EXPECT_LE(after300.trend, 1.0);
  EXPECT_LE(after600.range, 4.0);
  EXPECT_LE(after300.range, 4.0);
  EXPECT_LE(after600.stddev, 0.6);
  EXPECT_LE(after300.stddev, 0.6);
  EXPECT_GE(before600.range, 3 * after600.range);
  EXPECT_GE(before300.range, 3 * after300.range);
}

// A business card in colour at 300 and 600 dpi, before and after a calibration on a white sheet:
// the calibration evens out what the sensor, the lamp and the front end add (noise, dead and hot
// photosites, the lamp's profile, the gain law off the nominal one), so the page reproduces the
// card closely; with the defaults it does not.
TEST_F(VirtualCalibration, ACalibratedColourPageReproducesABusinessCard) {
  constexpr int16_t kMargin = 10;  // the window takes 0.1 in of empty path beside the card
  const vscan::CardImage card = pages::testCard(350, 200);
  const auto psnr = [&](int16_t dpi) {
    insert(card);
    const ScanParameter p = pageRequest(QDX450_MODE_COLOR, dpi, 0, 350 + kMargin);
    const Page page = pages::scanPage(Env::lib, p);
    EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
    return pages::cardPsnr(page, card, p, kMargin);
  };
  const double default300 = psnr(300);
  const double default600 = psnr(600);
  insert(whiteSheet());
  ASSERT_EQ(Env::doCalibration(), 1);
  const double calibrated300 = psnr(300);
  const double calibrated600 = psnr(600);
  std::printf("colour PSNR over a business card   300 dpi  600 dpi\n");
  std::printf("  default calibration               %5.1f    %5.1f dB\n", default300, default600);
  std::printf("  calibrated                        %5.1f    %5.1f dB\n", calibrated300,
              calibrated600);
  RecordProperty("psnr_calibrated_300", std::to_string(calibrated300));
  RecordProperty("psnr_calibrated_600", std::to_string(calibrated600));
  EXPECT_GE(calibrated300, 28.0);
  EXPECT_GE(calibrated600, 28.0);
  EXPECT_GT(calibrated300, default300 + 6.0);
  EXPECT_GT(calibrated600, default600 + 6.0);
}

TEST_F(VirtualCalibration, FailsWith105AndLeavesAGoodFileWhereItCannotCalibrate) {
  // A recognisable calibration that the failed runs must leave alone.
  std::vector<char> good(22220, 0);
  {
    const uint16_t mark = 101;
    std::memcpy(good.data() + 24, &mark, sizeof mark);
    for (std::size_t i = 44; i < good.size(); ++i) good[i] = static_cast<char>(100 + i % 50);
    fs::create_directories(clbFile().parent_path());
    std::ofstream(clbFile(), std::ios::binary)
        .write(good.data(), static_cast<std::streamsize>(good.size()));
  }
  // A sheet white only over its right-hand 0.5 in, where the gain search sees it but the white
  // check does not look.
  vscan::CardImage darkMiddle = whiteSheet();
  for (int32_t y = 0; y < darkMiddle.height; ++y)
    for (int32_t x = 150; x < darkMiddle.width; ++x) std::memset(darkMiddle.pixel(x, y), 30, 3);

  struct Case {
    const char* name;
    std::optional<vscan::CardImage> sheet;
    bool unplug;
  } cases[] = {
      {"no sheet", std::nullopt, false},
      {"dark sheet", vscan::CardImage::filled(1230, 1200, 300, 30, 30, 30), false},
      {"sheet dark where the white check looks", darkMiddle, false},
      {"unplugged half-way", whiteSheet(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ejectedBefore = scanner_->ejectedCards().size();
    if (c.sheet) insert(*c.sheet);
    // The unplug comes half-way through a pass; the gain search is the first.
    if (c.unplug) scanner_->setFault(vscan::Fault::UnplugAtLine, 50);
    EXPECT_EQ(Env::doCalibration(), 0);
    EXPECT_EQ(Env::lib.lastError(), QDX450_ERROR_CALIBRATION_FAILED);
    if (c.sheet && !c.unplug) {
      EXPECT_TRUE(scanner_->feederCards().empty());
      EXPECT_FALSE(scanner_->state().cardInside);
      EXPECT_EQ(scanner_->ejectedCards().size(), ejectedBefore + 1) << "the sheet was ejected";
    }
    EXPECT_EQ(fileBytes(clbFile()), good);
    scanner_->plugIn();
    scanner_->clearFault(vscan::Fault::UnplugAtLine);
    Env::lib.motorMove(1, 900);
  }
}

TEST_F(VirtualCalibration, RefusesACalibrationFileThatIsALink) {
  const fs::path target = Env::env->root() / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_directories(clbFile().parent_path());
  fs::create_symlink(target, clbFile());
  insert(whiteSheet());
  EXPECT_EQ(Env::doCalibration(), 0);
  EXPECT_EQ(Env::lib.lastError(), QDX450_ERROR_CALIBRATION_FAILED);
  EXPECT_EQ(fileBytes(target), (std::vector<char>{'k', 'e', 'e', 'p'}));
  fs::remove(clbFile());
}

TEST_F(VirtualCalibration, IsNeedCalibrationReportsAMissingFileAndKeepsTheCodeForAStaleOne) {
  // Code 101 from a paper query of the empty feeder.
  uint8_t paper = 1;
  ASSERT_EQ(Env::isPaperIn(&paper, 0.2f), 1);
  ASSERT_EQ(Env::lib.lastError(), QDX450_ERROR_NO_PAPER);

  int32_t needed = -1;
  Env::isNeedCalibration(&needed);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(Env::lib.lastError(), QDX450_ERROR_NO_CALIBRATION_FILE);

  ASSERT_EQ(Env::isPaperIn(&paper, 0.2f), 1);
  std::ofstream(clbFile()).flush();  // 0 bytes
  needed = -1;
  Env::isNeedCalibration(&needed);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(Env::lib.lastError(), QDX450_ERROR_NO_PAPER);
  // The page start takes the empty file for no calibration and scans with the defaults.
  insert(vscan::CardImage::filled(1200, 300, 600, 128, 128, 128));
  const Page page = pages::scanPage(Env::lib, pageRequest(QDX450_MODE_GRAY, 300, 0, 410));
  EXPECT_TRUE(page.started && !page.readFailed && page.stopped);
  EXPECT_GT(page.lines(), 100u);
}

}  // namespace
}  // namespace orvel::device
