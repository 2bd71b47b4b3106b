// build/bin/pelliton run as a user runs it, against the virtual scanner: each option's effect
// on the written image, the exit statuses and messages, a second instance while one scans,
// and Ctrl-C in the middle of a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>

#ifdef PELLITON_HAVE_ZXING
#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>
#endif

#include "child_process.h"
#include "image_readers.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"
#include "sample_card.h"
#include "virtual_scanner_probe.h"

namespace orvel::pelliton {
namespace {

namespace fs = std::filesystem;
using orvel::test::TempDir;
using testing::ChildProcess;
using testing::Finished;
using ::testing::HasSubstr;
using testing::LoadedImage;
using ::testing::Not;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr const char* kNoScannerText =
    "Unable to communicate with the scanner.\nPlease check the scanner and cable connections.";

// One test's world: a virtual scanner folder, the package's folders, a working folder, and a
// lock namespace of its own so that parallel tests never see each other's scanner lock.
class PellitonProcess : public ::testing::Test {
 protected:
  PellitonProcess() {
    for (const char* sub :
         {"scanner/feeder", "scanner/ejected", "common", "system", "config", "tmp", "work"}) {
      fs::create_directories(root() / sub);
    }
    static std::atomic<int> counter{0};
    namespace_ = "pelliton-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  fs::path root() const { return fs::path(root_.file("x")).parent_path(); }
  fs::path scanner() const { return root() / "scanner"; }
  fs::path work() const { return root() / "work"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "ORVEL_IPC_NAMESPACE=" + namespace_,
        "ORVEL_COMMON_DIR=" + (root() / "common").string(),
        "ORVEL_SYSTEM_DIR=" + (root() / "system").string(),
        "XDG_CONFIG_HOME=" + (root() / "config").string(),
        "TMPDIR=" + (root() / "tmp").string(),
        "HOME=" + root().string(),
    };
    // Sanitizer builds keep their settings in the child.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* prefix : {"ASAN_", "UBSAN_", "LSAN_", "TSAN_", "ORV450_TRACE"}) {
        if (entry.starts_with(prefix)) env.push_back(entry);
      }
    }
    return env;
  }

  void feed(const std::string& name, const PageImage& card) {
    std::string error;
    ASSERT_TRUE(writeCardFile((scanner() / "feeder" / name).string(), card, &error)) << error;
  }
  void feedSampleCard(const std::string& name = "card-1.bmp") {
    feed(name, drawSampleCard(CardSide::Front));
  }
  // speed 1: the scanner moves in real time, so a page takes as long as on the desk.
  void realTime() { std::ofstream(scanner() / "scanner.ini") << "[scanner]\nspeed=1\n"; }

  std::vector<std::string> withScanner(std::vector<std::string> args) const {
    args.push_back("--virtual");
    args.push_back(scanner().string());
    return args;
  }
  Finished run(const std::vector<std::string>& args) const {
    return testing::runProcess(PELLITON_PROGRAM, args, environment(), work().string(), kLimit);
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) const {
    return ChildProcess::start(PELLITON_PROGRAM, args, environment(), work().string());
  }

  std::vector<std::string> filesIn(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir root_;
  std::string namespace_;
};

std::string describe(const Finished& f) {
  return "exit " + std::to_string(f.exitCode) + " signal " + std::to_string(f.signal) +
         "\n--- stdout\n" + f.out + "--- stderr\n" + f.err;
}

TEST_F(PellitonProcess, HelpNamesTheCommandsAndEveryExitStatus) {
  const Finished f = run({"--help"});
  EXPECT_EQ(f.exitCode, 0) << describe(f);
  for (const char* text :
       {"Usage: pelliton COMMAND", "scan", "calibrate", "status", "info", "--virtual [DIR]",
        "Exit status:", "  0    done", "  2    usage", "  3    no scanner found", "  4    no card",
        "  5    the scanner is busy", "  6    the scanner reported an error"}) {
    EXPECT_THAT(f.out, HasSubstr(text));
  }
}

TEST_F(PellitonProcess, WrongCommandLinesExitTwoAndPointToHelp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"photograph"},
                                               {"scan", "--resolution", "250"},
                                               {"scan", "--area", "1,2,3"},
                                               {"scan", "--mode", "sepia"},
                                               {"status", "--cards", "2"}}) {
    const Finished f = run(args);
    EXPECT_EQ(f.exitCode, 2) << describe(f);
    EXPECT_THAT(f.err, HasSubstr("Try 'pelliton --help'."));
  }
}

TEST_F(PellitonProcess, InfoShowsTheScannerRecordWithoutAScanner) {
  const Finished f = run(withScanner({"info"}));
  EXPECT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.out, HasSubstr("Model:          K9 2.0\n"));
  EXPECT_THAT(f.out, HasSubstr("Maximum width:  4.10 in (104.1 mm)\n"));
  EXPECT_THAT(f.out, HasSubstr("Maximum length: 9.00 in (228.6 mm)\n"));
}

TEST_F(PellitonProcess, UnpluggedScannerExitsThreeInWords) {
  std::ofstream(scanner() / "unplugged") << "";
  feedSampleCard();
  for (const std::vector<std::string>& args :
       {withScanner({"scan"}), withScanner({"calibrate"}), withScanner({"status"}),
        // A virtual scanner folder that does not exist is an unplugged scanner too.
        std::vector<std::string>{"scan", "--virtual", (scanner() / "gone").string()}}) {
    const Finished f = run(args);
    EXPECT_EQ(f.exitCode, 3) << describe(f);
    EXPECT_LT(f.seconds, 10) << "an unplugged scanner is told without the driver's retries";
  }
  const Finished scan = run(withScanner({"scan"}));
  EXPECT_THAT(scan.err, HasSubstr(kNoScannerText));
  EXPECT_TRUE(filesIn(work()).empty());
  const Finished status = run(withScanner({"status"}));
  EXPECT_EQ(status.out, "Scanner:        not found\n");
}

TEST_F(PellitonProcess, UnwritableOutputFolderIsToldBeforeACardIsFed) {
  feedSampleCard();
  const Finished f = run(withScanner({"scan", "-o", "no-such-folder/card.png"}));
  EXPECT_EQ(f.exitCode, 1) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("cannot write into no-such-folder"));
  EXPECT_EQ(filesIn(scanner() / "feeder"), std::vector<std::string>{"card-1.bmp"})
      << "the card was used up";
}

TEST_F(PellitonProcess, NoCardExitsFourWithItsMessage) {
  PELLITON_REQUIRE(sensesCard, "sense a card");
  const Finished f = run(withScanner({"scan", "--wait", "0.5", "-o", "card.png"}));
  EXPECT_EQ(f.exitCode, 4) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("Waiting for input card..."));
  EXPECT_THAT(f.err, HasSubstr("No paper source in scanner! (no card came within 0.5 s)"));
  EXPECT_GE(f.seconds, 0.5);
  EXPECT_TRUE(filesIn(work()).empty());
}

TEST_F(PellitonProcess, StatusSeesTheCard) {
  PELLITON_REQUIRE(sensesCard, "sense a card");
  feedSampleCard();
  const Finished f = run(withScanner({"status"}));
  EXPECT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.out, HasSubstr("Scanner:        found (Bramco K9 2.0)\n"));
  EXPECT_THAT(f.out, HasSubstr("Card in:        yes\n"));
  EXPECT_THAT(f.out, HasSubstr("Button:         not pressed\n"));
}

TEST_F(PellitonProcess, StatusSaysCalibrationIsDueWithoutACalibrationFile) {
  PELLITON_REQUIRE(answersCalibrationQuery, "answer whether calibration is due");
  const Finished f = run(withScanner({"status"}));
  EXPECT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.out, HasSubstr("Calibration:    due (no calibration file)\n"));
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* file;  // written in the working folder
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;  // 0: the card's own length, the area being longer than the card
  PixelType type;
  std::int32_t dpi;
};

// The sample card is 2 in long; a page ends with its card.
constexpr std::uint32_t kCardInches = 2;

class ScanOptions : public PellitonProcess, public ::testing::WithParamInterface<OptionCase> {};

// The image is the card, not a constant: it holds both light and dark.
void expectContent(const PageImage& page) {
  if (page.type == PixelType::BlackWhite1) {
    const bool anyWhite =
        std::any_of(page.pixels.begin(), page.pixels.end(), [](std::uint8_t b) { return b != 0; });
    const bool anyBlack = std::any_of(page.pixels.begin(), page.pixels.end(),
                                      [](std::uint8_t b) { return b != 0xFF; });
    EXPECT_TRUE(anyWhite && anyBlack) << "a one-bit image of one colour";
    return;
  }
  const auto [lo, hi] = std::minmax_element(page.pixels.begin(), page.pixels.end());
  EXPECT_GT(*hi - *lo, 100) << "an image without contrast";
}

// The table's shapes are those of the scan area as scanned: the image is not finished (cropped,
// straightened) but streamed while the card passes.
std::vector<std::string> unfinished(std::vector<std::string> args) {
  args.insert(args.end(), {"--no-crop", "--no-straighten"});
  return args;
}

// The dark paper path around a card reads as a dim neutral grey (about 35 in every channel); a
// finished card's outer rows and columns are the card's own: light, or coloured as its print.
void expectNoPaperPathAtTheBorders(const PageImage& page) {
  ASSERT_EQ(page.type, PixelType::Rgb24);
  ASSERT_GT(page.width, 6u);
  ASSERT_GT(page.height, 6u);
  auto darkNeutral = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    std::array<double, 3> sum{};
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += page.row(y)[3 * x + c];
    const double n = double(x1 - x0) * (y1 - y0);
    return *std::max_element(sum.begin(), sum.end()) / n < 70;
  };
  const std::uint32_t w = page.width, h = page.height;
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(darkNeutral(0, i, w, i + 1)) << "row " << i << " is paper path";
    EXPECT_FALSE(darkNeutral(0, h - 1 - i, w, h - i)) << "row " << h - 1 - i << " is paper path";
    EXPECT_FALSE(darkNeutral(i, 0, i + 1, h)) << "column " << i << " is paper path";
    EXPECT_FALSE(darkNeutral(w - 1 - i, 0, w - i, h)) << "column " << w - 1 - i << " is paper path";
  }
}

TEST_P(ScanOptions, ShapeTheWrittenImage) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  const OptionCase& c = GetParam();
  feedSampleCard();
  const Finished f = run(withScanner(unfinished(c.args)));
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  const fs::path file = work() / c.file;
  EXPECT_EQ(f.out, "Wrote " + file.string() + "\n");
  std::string error;
  const auto images = testing::loadImages(file.string(), c.format, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  const LoadedImage& image = images[0];
  EXPECT_EQ(image.page.width, c.width);
  if (c.height != 0) {
    EXPECT_EQ(image.page.height, c.height);
  } else {
    // Not padded to the area: the image ends where the card ends, give or take the few lines
    // the top-edge search takes.
    const std::uint32_t cardLines = kCardInches * static_cast<std::uint32_t>(c.dpi);
    EXPECT_LE(image.page.height, cardLines + cardLines / 20);
    EXPECT_GE(image.page.height, cardLines - cardLines / 20);
  }
  EXPECT_EQ(image.page.type, c.type);
  switch (c.format) {
    case ImageFormat::Bmp:
    case ImageFormat::Png:
      EXPECT_EQ(image.xResolution, imaging::DpiToPixelsPerMetre(c.dpi));
      break;
    case ImageFormat::Tiff:
      EXPECT_EQ(image.xResolution, c.dpi);
      break;
    case ImageFormat::Jpeg:
      EXPECT_EQ(image.xResolution, c.dpi);
      EXPECT_EQ(image.warnings, 0);
      break;
    case ImageFormat::Pdf:
      EXPECT_NEAR(image.pageWidthPoints, c.width * 72.0 / c.dpi, 0.006);
      EXPECT_NEAR(image.xResolution, c.dpi, 1);
      // One-bit images are Group 4 or Flate, whichever is smaller.
      if (c.type == PixelType::BlackWhite1) {
        EXPECT_THAT(image.encoding, ::testing::AnyOf("ccitt", "image"));
      } else {
        EXPECT_EQ(image.encoding, "jpeg");
      }
      break;
  }
  expectContent(image.page);
  // The card has been fed out.
  EXPECT_TRUE(filesIn(scanner() / "feeder").empty());
}

const OptionCase kOptionCases[] = {
    // The default area is a 3.6 x 2.2 in business card, at 300 dpi in colour.
    {"Defaults",
     {"scan", "-o", "card.png"},
     "card.png",
     ImageFormat::Png,
     1080,
     0,
     PixelType::Rgb24,
     300},
    {"NoOutputName", {"scan"}, "scan.png", ImageFormat::Png, 1080, 0, PixelType::Rgb24, 300},
    {"Gray150Tiff",
     {"scan", "--resolution", "150", "--mode", "gray", "-o", "card.tif"},
     "card.tif",
     ImageFormat::Tiff,
     540,
     0,
     PixelType::Gray8,
     150},
    {"Lineart600Bmp",
     {"scan", "--resolution", "600", "--mode", "lineart", "--area", "0,0,1,1", "-o", "card.bmp"},
     "card.bmp",
     ImageFormat::Bmp,
     600,
     600,
     PixelType::BlackWhite1,
     600},
    // 10, 5, 50, 25 mm: 0.39, 0.20, 1.97, 0.98 in.
    {"HalftoneMillimetresPdf",
     {"scan", "--resolution", "100", "--mode", "halftone", "--area", "10mm,5mm,50mm,25mm", "-o",
      "card.pdf"},
     "card.pdf",
     ImageFormat::Pdf,
     197,
     98,
     PixelType::BlackWhite1,
     100},
    {"FormatOverridesTheName",
     {"scan", "--resolution", "75", "--format", "bmp", "-o", "card.png"},
     "card.png",
     ImageFormat::Bmp,
     270,
     0,
     PixelType::Rgb24,
     75},
    {"Gray400Area",
     {"scan", "--resolution", "400", "--mode", "gray", "--area", "0.2,0.1,3,1.5"},
     "scan.png",
     ImageFormat::Png,
     1200,
     600,
     PixelType::Gray8,
     400},
    {"Colour200Pdf",
     {"scan", "--resolution", "200", "--format", "pdf"},
     "scan.pdf",
     ImageFormat::Pdf,
     720,
     0,
     PixelType::Rgb24,
     200},
    {"Colour300Jpeg",
     {"scan", "--format", "jpeg", "--quality", "80"},
     "scan.jpg",
     ImageFormat::Jpeg,
     1080,
     0,
     PixelType::Rgb24,
     300},
    {"Gray600JpegByName",
     {"scan", "--resolution", "600", "--mode", "gray", "-o", "card.jpeg"},
     "card.jpeg",
     ImageFormat::Jpeg,
     2160,
     0,
     PixelType::Gray8,
     600},
    {"Lineart300Tiff",
     {"scan", "--mode", "lineart", "-o", "card.tiff"},
     "card.tiff",
     ImageFormat::Tiff,
     1080,
     0,
     PixelType::BlackWhite1,
     300},
    {"Lineart300Pdf",
     {"scan", "--mode", "lineart", "-o", "card.pdf"},
     "card.pdf",
     ImageFormat::Pdf,
     1080,
     0,
     PixelType::BlackWhite1,
     300},
    {"Colour200PdfWithinTheCard",
     {"scan", "--resolution", "200", "--area", "0,0.5,3.6,1.25", "--format", "pdf"},
     "scan.pdf",
     ImageFormat::Pdf,
     720,
     250,
     PixelType::Rgb24,
     200},
};

INSTANTIATE_TEST_SUITE_P(Process, ScanOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PellitonProcess, SeveralCardsGoIntoNumberedFilesOrOneMultiPageFile) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  feedSampleCard("a.bmp");
  feedSampleCard("b.bmp");
  Finished f = run(withScanner({"scan", "--cards", "2", "--resolution", "100", "-o", "card.png"}));
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("Please insert next card for scanning"));
  EXPECT_EQ(filesIn(work()), (std::vector<std::string>{"card-1.png", "card-2.png"}));

  feedSampleCard("c.bmp");
  feed("d.bmp", drawSampleCard(CardSide::Back));
  f = run(withScanner(
      {"scan", "--duplex", "--resolution", "100", "--mode", "gray", "-o", "card.tiff"}));
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("Please place second side of card onto the scanner now."));
  std::string error;
  const auto pages =
      testing::loadImages((work() / "card.tiff").string(), ImageFormat::Tiff, &error);
  ASSERT_EQ(pages.size(), 2u) << error;
  EXPECT_FALSE(pages[0].page.pixels == pages[1].page.pixels) << "front and back scanned alike";
}

TEST_F(PellitonProcess, NextCardThatNeverComesExitsFourAndKeepsTheFirst) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  feedSampleCard();
  const Finished f = run(withScanner(
      {"scan", "--cards", "2", "--wait", "0.5", "--resolution", "100", "-o", "card.pdf"}));
  EXPECT_EQ(f.exitCode, 4) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("No paper source in scanner!"));
  std::string error;
  EXPECT_EQ(testing::loadImages((work() / "card.pdf").string(), ImageFormat::Pdf, &error).size(),
            1u)
      << error;
}

// A card long enough that a real-time page lasts a while: 3.5 x 6 in.
PageImage longCard() {
  PageImage card = makePage(2100, 3600, PixelType::Rgb24, 600);
  for (std::uint32_t y = 0; y < card.height; ++y) {
    auto row = card.row(y);
    for (std::uint32_t x = 0; x < card.width; ++x)
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<std::uint8_t>(120 + (x + y) % 120);
  }
  return card;
}

const std::vector<std::string> kLongScan = {"scan",        "--resolution", "600",     "--area",
                                            "0,0,3.6,6.5", "-o",           "long.png"};

TEST_F(PellitonProcess, SecondInstanceWhileOneScansIsBusyAtOnce) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  realTime();
  feed("long.bmp", longCard());
  auto first = start(withScanner(kLongScan));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->waitForError("Scanning card 1 of 1", kLimit)) << describe(first->wait(kLimit));

  for (const auto& args : {withScanner({"scan", "-o", "second.png"}), withScanner({"status"})}) {
    const Finished second = run(args);
    EXPECT_EQ(second.exitCode, 5) << describe(second);
    // Refused without waiting for the lock's 5 s.
    EXPECT_LT(second.seconds, 3.0);
  }
  const Finished second = run(withScanner({"scan"}));
  EXPECT_THAT(second.err, HasSubstr("Scanner busy!"));

  first->signal(SIGINT);
  const Finished f = first->wait(kLimit);
  EXPECT_EQ(f.exitCode, 130) << describe(f);
}

TEST_F(PellitonProcess, CtrlCMidPageFeedsTheCardOutAndTheNextScanWorks) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  realTime();
  feed("long.bmp", longCard());
  auto scan = start(withScanner(kLongScan));
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->waitForError("Scanning card 1 of 1", kLimit)) << describe(scan->wait(kLimit));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  scan->signal(SIGINT);
  const Finished f = scan->wait(kLimit);
  ASSERT_EQ(f.exitCode, 130) << describe(f);
  EXPECT_THAT(f.err, HasSubstr("Stopped; the card has been fed out."));
  EXPECT_TRUE(filesIn(work()).empty()) << "half an image was written";
  EXPECT_TRUE(filesIn(scanner() / "feeder").empty());
  EXPECT_EQ(filesIn(scanner() / "ejected"), std::vector<std::string>{"long.bmp"});

  // The lock is free and the scanner works.
  fs::remove(scanner() / "scanner.ini");
  Finished status = run(withScanner({"status"}));
  EXPECT_EQ(status.exitCode, 0) << describe(status);
  feedSampleCard();
  Finished next = run(withScanner({"scan", "-o", "next.png"}));
  ASSERT_EQ(next.exitCode, 0) << describe(next);
  std::string error;
  EXPECT_EQ(testing::loadImages((work() / "next.png").string(), ImageFormat::Png, &error).size(),
            1u)
      << error;
}

// The image is written while the card passes, under a temporary name; Ctrl-C removes it.
TEST_F(PellitonProcess, CtrlCMidPageLeavesNoPartialFileInAnyFormat) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  realTime();
  for (const char* extension : {"bmp", "tiff", "pdf", "jpg"}) {
    SCOPED_TRACE(extension);
    feed("long.bmp", longCard());
    const std::string name = std::string("long.") + extension;
    std::vector<std::string> args = kLongScan;
    args.back() = name;
    auto scan = start(withScanner(unfinished(args)));
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->waitForError("Scanning card 1 of 1", kLimit)) << describe(scan->wait(kLimit));
    // Rows are being written beside the output as the page comes in, not under its name.
    std::vector<std::string> during;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while ((during = filesIn(work())).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(during.size(), 1u);
    EXPECT_THAT(during[0], ::testing::StartsWith("." + name + "."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scan->signal(SIGINT);
    const Finished f = scan->wait(kLimit);
    ASSERT_EQ(f.exitCode, 130) << describe(f);
    EXPECT_TRUE(filesIn(work()).empty()) << "half an image was left behind";
    fs::remove(scanner() / "ejected" / "long.bmp");
  }
}

TEST_F(PellitonProcess, CtrlCInTheSecondCardKeepsTheFirstPage) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  struct Case {
    const char* name;
    bool finished;             // cropped and straightened (the default), else as scanned
    std::uint32_t widthLeast;  // the first card's image: the area's 540 pixels, or its card's
    std::uint32_t widthMost;   // 3.5 in at 150 dpi
  };
  for (const Case& c : {Case{"job.pdf", false, 540, 540}, Case{"job.tiff", false, 540, 540},
                        Case{"finished.pdf", true, 520, 530}}) {
    SCOPED_TRACE(c.name);
    realTime();
    feedSampleCard("a.bmp");
    std::vector<std::string> args = {"scan",   "--cards",     "2",  "--resolution", "150",
                                     "--area", "0,0,3.6,6.5", "-o", c.name};
    auto scan = start(withScanner(c.finished ? args : unfinished(args)));
    ASSERT_TRUE(scan);
    // The second card goes in when asked for, as a user puts it in.
    ASSERT_TRUE(scan->waitForError("Please insert next card", kLimit))
        << describe(scan->wait(kLimit));
    feed("b.bmp", longCard());
    ASSERT_TRUE(scan->waitForError("Scanning card 2 of 2", kLimit)) << describe(scan->wait(kLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    scan->signal(SIGINT);
    const Finished f = scan->wait(kLimit);
    ASSERT_EQ(f.exitCode, 130) << describe(f);
    EXPECT_THAT(f.err, HasSubstr("Stopped; the card has been fed out."));
    EXPECT_EQ(filesIn(work()), std::vector<std::string>{c.name});
    std::string error;
    const auto pages =
        testing::loadImages((work() / c.name).string(), formatFromPath(c.name).value(), &error);
    ASSERT_EQ(pages.size(), 1u) << error;
    EXPECT_GE(pages[0].page.width, c.widthLeast);
    EXPECT_LE(pages[0].page.width, c.widthMost);
    // No work file of the finished pages stays behind.
    EXPECT_TRUE(filesIn(root() / "tmp").empty() ||
                std::none_of(fs::recursive_directory_iterator(root() / "tmp"), {},
                             [](const fs::directory_entry& e) {
                               return e.path().filename().string().starts_with("pelliton-");
                             }));
    fs::remove(work() / c.name);
    for (const auto& card : fs::directory_iterator(scanner() / "ejected")) fs::remove(card.path());
  }
}

TEST_F(PellitonProcess, CalibratesWithTheWhiteSheet) {
  PELLITON_REQUIRE(calibrates, "calibrate");
  feed("white.bmp", drawCalibrationSheet());
  const Finished f = run(withScanner({"calibrate"}));
  EXPECT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.out, HasSubstr("Calibration done."));
  EXPECT_TRUE(fs::exists(work().parent_path() / "common" / "Orvel" / "ORV450.CLB"));
}

// An older scanner (product 0x0605 in the virtual scanner's settings): the tool finds the library
// that drives it, liborv45064.so, calibrates it with its white sheet and scans the sample card;
// --library names a library, which then is taken as it is.
TEST_F(PellitonProcess, FindsTheOlderGenerationsLibraryCalibratesAndScans) {
  PELLITON_REQUIRE(calibrates, "calibrate");
  std::ofstream(scanner() / "scanner.ini") << "[scanner]\nproduct=0x0605\n";
  const Finished info = run(withScanner({"info"}));
  EXPECT_EQ(info.exitCode, 0) << describe(info);
  EXPECT_THAT(info.out, HasSubstr("liborv45064.so"));

  feed("white.bmp", drawCalibrationSheet());
  const Finished calibrated = run(withScanner({"calibrate"}));
  EXPECT_EQ(calibrated.exitCode, 0) << describe(calibrated);
  EXPECT_THAT(calibrated.out, HasSubstr("Calibration done."));
  EXPECT_TRUE(fs::exists(work().parent_path() / "common" / "Orvel" / "ORV450.CLB"));

  feedSampleCard();
  const Finished scanned =
      run(withScanner({"scan", "-o", "older.png", "--no-crop", "--no-straighten", "--wait", "5"}));
  EXPECT_EQ(scanned.exitCode, 0) << describe(scanned);
  std::string error;
  const auto images =
      testing::loadImages((work() / "older.png").string(), ImageFormat::Png, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  EXPECT_EQ(images[0].page.width, 360u * 300 / 100) << "the default area, 3.6 in at 300 dpi";
  EXPECT_GE(images[0].page.height, 200u * 300 / 100);

  // A newer scanner beside the same folder: liborv45064.so only hands it on, liborv450.so
  // drives it; a library named on the command line is used as it is.
  std::ofstream(scanner() / "scanner.ini") << "[scanner]\nproduct=0x0609\n";
  const Finished newer = run(withScanner({"info"}));
  EXPECT_THAT(newer.out, HasSubstr("liborv450.so"));
  EXPECT_THAT(newer.out, Not(HasSubstr("liborv45064.so")));
  const Finished named = run(withScanner({"info", "--library", "liborv45064.so"}));
  EXPECT_EQ(named.exitCode, 0) << describe(named);
  EXPECT_THAT(named.out, HasSubstr("liborv45064.so"));
  const Finished missing = run(withScanner({"info", "--library", "liborv-none.so"}));
  EXPECT_EQ(missing.exitCode, 1) << describe(missing);
  EXPECT_THAT(missing.err, HasSubstr("liborv-none.so"));
}

// A card fed turned by 4 degrees and away from the border, in an area that holds all of it: the
// finishing steps each leave their mark on the image's size, and a finished card has no paper
// path at its borders.
TEST_F(PellitonProcess, TiltedCardIsStraightenedAndCroppedAsAsked) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t widthLeast, widthMost, heightLeast, heightMost;
  };
  // 300 dpi, area 4 x 2.6 in (1200 x 780); the 3.5 x 2 in card (1050 x 600) turned by 4
  // degrees spans 3.63 x 2.24 in (1089 x 672). Cropped without straightening, the margin finder
  // takes the turned card's corners for background and cuts inside them. Straightened without
  // cropping, the page keeps the area's size, white where the card did not reach.
  const Case cases[] = {
      {"finished", {}, 1042, 1056, 594, 606},
      {"cropped only", {"--no-straighten"}, 1020, 1040, 580, 597},
      {"straightened only", {"--no-crop"}, 1200, 1200, 780, 780},
      {"as scanned", {"--no-crop", "--no-straighten"}, 1200, 1200, 665, 690},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feedSampleCard();
    std::ofstream(scanner() / "feeder" / "card-1.ini") << "[card]\nangle=4\noffset=0.1\n";
    std::vector<std::string> args = {"scan", "--area", "0,0,4,2.6", "-o", "card.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Finished f = run(withScanner(args));
    ASSERT_EQ(f.exitCode, 0) << describe(f);
    std::string error;
    const auto images =
        testing::loadImages((work() / "card.png").string(), ImageFormat::Png, &error);
    ASSERT_EQ(images.size(), 1u) << error;
    const PageImage& card = images[0].page;
    EXPECT_GE(card.width, c.widthLeast);
    EXPECT_LE(card.width, c.widthMost);
    EXPECT_GE(card.height, c.heightLeast);
    EXPECT_LE(card.height, c.heightMost);
    if (c.options.empty()) expectNoPaperPathAtTheBorders(card);
    fs::remove(work() / "card.png");
    for (const auto& fed : fs::directory_iterator(scanner() / "ejected")) fs::remove(fed.path());
  }
  // No work file stays behind in the private temporary folder.
  for (const auto& entry : fs::recursive_directory_iterator(root() / "tmp"))
    EXPECT_THAT(entry.path().filename().string(), Not(::testing::StartsWith("pelliton-")));
}

// The sides of a card merged in each arrangement hold exactly the images scanned separately.
TEST_F(PellitonProcess, MergedSidesHoldTheSeparateImages) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  auto scanBothSides = [&](const std::string& merge, const std::string& name) {
    feed("a.bmp", drawSampleCard(CardSide::Front));
    feed("b.bmp", drawSampleCard(CardSide::Back));
    const Finished f =
        run(withScanner({"scan", "--duplex", "--resolution", "150", "--merge", merge, "-o", name}));
    EXPECT_EQ(f.exitCode, 0) << describe(f);
    std::vector<PageImage> pages;
    for (const std::string& file : filesIn(work())) {
      std::string error;
      auto images = testing::loadImages((work() / file).string(), ImageFormat::Bmp, &error);
      EXPECT_EQ(images.size(), 1u) << error;
      for (auto& image : images) pages.push_back(std::move(image.page));
      fs::remove(work() / file);
    }
    return pages;
  };
  const std::vector<PageImage> separate = scanBothSides("separate", "side.bmp");
  ASSERT_EQ(separate.size(), 2u);
  const PageImage& front = separate[0];
  const PageImage& back = separate[1];
  // Where each side lands: its column and row in the merged image.
  struct Case {
    const char* merge;
    const PageImage* first;
    const PageImage* second;
    bool vertical;
  };
  for (const Case& c :
       {Case{"vertical", &front, &back, true}, Case{"horizontal", &front, &back, false},
        Case{"back-first-vertical", &back, &front, true},
        Case{"back-first-horizontal", &back, &front, false}}) {
    SCOPED_TRACE(c.merge);
    const std::vector<PageImage> merged = scanBothSides(c.merge, "card.bmp");
    ASSERT_EQ(merged.size(), 1u);
    const PageImage& m = merged[0];
    const std::uint32_t width =
        c.vertical ? std::max(front.width, back.width) : front.width + back.width;
    const std::uint32_t height =
        c.vertical ? front.height + back.height : std::max(front.height, back.height);
    ASSERT_EQ(m.width, width);
    ASSERT_EQ(m.height, height);
    auto holds = [&](const PageImage& side, std::uint32_t atX, std::uint32_t atY) {
      for (std::uint32_t y = 0; y < side.height; ++y) {
        const auto want = side.row(y);
        const auto got = m.row(atY + y).subspan(3 * atX, want.size());
        if (!std::equal(want.begin(), want.end(), got.begin())) return false;
      }
      return true;
    };
    EXPECT_TRUE(holds(*c.first, 0, 0));
    EXPECT_TRUE(
        holds(*c.second, c.vertical ? 0 : c.first->width, c.vertical ? c.first->height : 0));
  }
}

#ifdef PELLITON_HAVE_ZXING
// The card's Code 128 is read into the results file, or onto the standard output with "-".
TEST_F(PellitonProcess, BarcodesGoToTheResultsFileOrTheOutput) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  feedSampleCard();
  Finished f = run(withScanner({"scan", "--barcodes", "codes.txt", "-o", "card.png"}));
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  std::ifstream in(work() / "codes.txt");
  const std::string results((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(results, HasSubstr(std::string(kSampleCardBarcode)));

  feedSampleCard();
  f = run(withScanner({"scan", "--barcodes", "-", "-o", "again.png"}));
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_THAT(f.out, HasSubstr(std::string(kSampleCardBarcode)));
  EXPECT_THAT(f.out, HasSubstr("Wrote " + (work() / "again.png").string()));
  EXPECT_EQ(filesIn(work()), (std::vector<std::string>{"again.png", "card.png", "codes.txt"}));
}
#endif

// The README's main job: a temporary virtual scanner fed with the bundled card.
TEST_F(PellitonProcess, MainJobScansTheBundledCard) {
  PELLITON_REQUIRE(scansPage, "scan a page");
  const Finished f = run({"scan", "--virtual", "-o", "card.png"});
  ASSERT_EQ(f.exitCode, 0) << describe(f);
  EXPECT_EQ(f.out, "Wrote " + (work() / "card.png").string() + "\n");
  std::string error;
  const auto images = testing::loadImages((work() / "card.png").string(), ImageFormat::Png, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  const PageImage& card = images[0].page;
  // The card alone, cropped out of the 3.6 x 2.2 in area: 3.5 x 2 in at 300 dpi.
  EXPECT_NEAR(card.width, 1050, 8);
  EXPECT_NEAR(card.height, 600, 8);
  expectContent(card);
  expectNoPaperPathAtTheBorders(card);
  // The new scanner was calibrated with its white sheet, which was not scanned as a card.
  EXPECT_THAT(f.err, HasSubstr("Calibrating the new virtual scanner"));
  EXPECT_THAT(f.err, HasSubstr("Scanning card 1 of 1..."));
#ifdef PELLITON_HAVE_ZXING
  // The scan is good enough to read the card's barcode.
  std::vector<std::uint8_t> grey(std::size_t{card.width} * card.height);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = card.pixels[3 * i + 1];
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Code128);
  const auto barcode =
      ZXing::ReadBarcode(ZXing::ImageView(grey.data(), static_cast<int>(card.width),
                                          static_cast<int>(card.height), ZXing::ImageFormat::Lum),
                         hints);
  EXPECT_EQ(barcode.text(), kSampleCardBarcode);
#endif
  // The temporary scanner is gone with the run.
  const fs::path temp = work().parent_path() / "tmp";
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    EXPECT_THAT(entry.path().string(), Not(HasSubstr("pelliton-virtual-")));
  }
}

}  // namespace
}  // namespace orvel::pelliton
