// ReadImageBarcodes as the data source calls it: the library loaded by file name, the twelve
// arguments in their order, the results file and the clipboard helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "orvel/test/temp_dir.h"
#include "sample_cards.h"

namespace orvel::barcode {
namespace {

using testing::CardImage;
namespace fs = std::filesystem;

using ReadImageBarcodesFn = int32_t (*)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t, int32_t, int32_t, int32_t, int32_t, const char*);

// The bits of the data source's barcode options, passed on masked as they are.
constexpr int32_t k2D = 0x2;
// Each option reaches the function as 0 or its own bit value, never as 1, so any nonzero value
// must count as on.
constexpr int32_t k1D = 0x4;
constexpr int32_t kClipboard = 0x10000;
constexpr int32_t kFile = 0x20000;

// Opens the library under test by file name for one fixture. RTLD_NOW resolves every symbol at
// load, so a missing one fails here, and the handle is null on any failure.
class Library {
 public:
  Library() : handle_(::dlopen(BARCODE_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// One environment variable set (or removed) for the test's length.
class ScopedEnv {
 public:
  // Keeps a copy of the old value, since the pointer getenv returns may not survive setenv. `name`
  // is kept as a pointer and must outlive the object, which string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the old value, or removes the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads the whole file as bytes. A file that does not exist gives an empty string.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReadImageBarcodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test before its body runs, and dlerror says why the load
    // failed.
    ASSERT_NE(library_.handle(), nullptr) << ::dlerror();
    read_ = reinterpret_cast<ReadImageBarcodesFn>(::dlsym(library_.handle(), "ReadImageBarcodes"));
    ASSERT_NE(read_, nullptr);
    results_ = dir_ / "results.txt";
  }

  int32_t ReadCard(const CardImage& card, int32_t mode, int32_t flags) {
    // Arguments in the exported order: buffer, height, width, bits per pixel, bytes per row, dpi,
    // mode, then the 2D, 1D, clipboard and file options and the results path.
    return read_(card.bgr.data(), card.height, card.width, 24, card.rowBytes(), card.dpi, mode,
                 flags & k2D, flags & k1D, flags & kClipboard, flags & kFile, results_.c_str());
  }

  // A clipboard helper that keeps its arguments and its standard input beside itself.
  fs::path FakeHelper(const char* name) {
    // The script writes each argument on its own line to "<script>.args" and copies its standard
    // input to "<script>.input", with $0 being its own path. owner_all makes it runnable by its
    // owner only.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path helper = bin / name;
    std::ofstream(helper)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n/bin/cat > \"$0.input\"\n";
    fs::permissions(helper, fs::perms::owner_all);
    return helper;
  }

  // Members are built in declaration order, so temp_ must come before dir_, which is taken from
  // it.
  Library library_;
  ReadImageBarcodesFn read_ = nullptr;
  orvel::test::TempDir temp_;
  const fs::path dir_ = fs::path(temp_.file(""));
  fs::path results_;
  // No test may reach the desktop of whoever runs it.
  ScopedEnv noWayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv noX_{"DISPLAY", nullptr};
};

// The mode-1 block for the ID card's licence barcode: a heading with version and issuer, then the
// cardholder lines indented by two spaces.
constexpr const char* kCardholder =
    "PDF417 (AAMVA licence data, version 10, issuer 636000):\n"
    "  Name: JOHN QUINCY PUBLIC\n"
    "  Date of birth: 1985-07-04\n"
    "  Licence number: T64235789\n"
    "  Expiry: 2031-07-04\n"
    "  Address: 123 MAIN STREET, ANYTOWN, VA 20123-0000\n"
    "  Sex: Male\n";

TEST_F(ReadImageBarcodesTest, IdCardAtBothResolutionsStraightAndTilted) {
  for (const int dpi : {300, 600}) {
    for (const double tilt : {0.0, -4.0, 3.0}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, " + std::to_string(tilt) + " degrees");
      // Results are appended per call, so the file is cleared first to keep each check to one
      // image.
      fs::remove(results_);
      const CardImage card = testing::Turned(testing::IdCard(dpi), tilt);
      // Mode 1 with both kinds on finds two barcodes, the PDF417 licence and the Code128.
      EXPECT_EQ(ReadCard(card, 1, k2D | k1D | kFile), 2);
      const std::string text = Contents(results_);
      EXPECT_NE(text.find(kCardholder), std::string::npos) << text;
      EXPECT_NE(text.find(std::string("Code128: ") + testing::kIdCardCode128 + "\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(ReadImageBarcodesTest, BusinessCardQrCodeAsUtf8Text) {
  for (const int dpi : {300, 600}) {
    fs::remove(results_);
    EXPECT_EQ(ReadCard(testing::BusinessCard(dpi), 0, k2D | kFile), 1);
    const std::string text = Contents(results_);
    // Mode 0 writes the QR payload as its own UTF-8 lines, each indented by two spaces.
    EXPECT_NE(text.find("QRCode:\n  BEGIN:VCARD\n  VERSION:3.0\n  N:Roë;Zoë\n  FN:Zoë Roë\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  END:VCARD\n\n"), std::string::npos) << text;
  }
}

TEST_F(ReadImageBarcodesTest, ArgumentsInTheDataSourcesOrder) {
  // Options 0x20007 (licence, 2D, 1D, file; raw elements) on a 24-bit 300-dpi image of
  // 1080 x 660 pixels: the data source passes height 660, width 1080, 24, 3240, 300, mode 2,
  // then 2, 4, 0, 0x20000 and the path.
  const CardImage card = testing::IdCard(300);
  // 3240 bytes is 1080 pixels of 3 bytes. The white page holds the card 10 rows down and 30 bytes
  // (10 pixels) in, with the card's own rows copied one at a time.
  std::vector<std::uint8_t> image(3240 * 660, 255);
  for (int y = 0; y < card.height; ++y) {
    std::memcpy(&image[static_cast<std::size_t>(y + 10) * 3240 + 30],
                &card.bgr[static_cast<std::size_t>(y) * card.rowBytes()], card.rowBytes());
  }
  EXPECT_EQ(read_(image.data(), 660, 1080, 24, 3240, 300, 2, 2, 4, 0, 0x20000, results_.c_str()),
            2);
  const std::string text = Contents(results_);
  // The block heading reports the width and height in that order, which shows the two arguments
  // were not swapped.
  EXPECT_NE(text.find("image 1080 x 660 pixels at 300 dpi: 2 barcodes ===\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("PDF417 (AAMVA licence data, version 10, issuer 636000):\n  [DL]\n"
                      "  DCA=D\tJurisdiction-specific vehicle class\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  DAQ=T64235789\tCustomer ID number\n"), std::string::npos);
  EXPECT_NE(text.find("  [ZV]\n  ZVA=01\tJurisdiction-specific element\n"), std::string::npos);
}

TEST_F(ReadImageBarcodesTest, LicenceDataWithoutLicenceModeIsPlainText) {
  // Mode 0 with the 1D option clear on the ID card: the licence data comes out as plain text
  // lines, and the Code128 is not looked for.
  ReadCard(testing::IdCard(300), 0, k2D | kFile);
  const std::string text = Contents(results_);
  EXPECT_EQ(text.find("AAMVA"), std::string::npos);
  EXPECT_NE(text.find("PDF417:\n  @\n"), std::string::npos) << text;
  // In plain text, the element id and value stay joined as on the card.
  EXPECT_NE(text.find("\n  DAQT64235789\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Code128"), std::string::npos);  // 1D off
}

TEST_F(ReadImageBarcodesTest, OneBlockAppendedPerImage) {
  // Text already in the results file is kept, and each call adds one block starting "=== ".
  std::ofstream(results_) << "kept\n";
  EXPECT_EQ(ReadCard(testing::BusinessCard(300), 0, k2D | k1D | kFile), 1);
  // A white image 300 wide, 200 high, at 150 dpi.
  const CardImage blank{std::vector<std::uint8_t>(300 * 200 * 3, 255), 300, 200, 150};
  EXPECT_EQ(ReadCard(blank, 1, k2D | k1D | kFile), 0);
  const std::string text = Contents(results_);
  EXPECT_EQ(text.rfind("kept\n=== ", 0), 0u) << text;
  // The second block is searched for past the first block's start.
  const std::size_t second = text.find("=== ", 10);
  ASSERT_NE(second, std::string::npos);
  // The first 25 characters of the block are skipped, and the rest must match exactly, including
  // the blank line that ends it.
  EXPECT_EQ(text.substr(second + 25),
            "image 300 x 200 pixels at 150 dpi: 0 barcodes ===\n"
            "No barcode found.\n\n");
}

TEST_F(ReadImageBarcodesTest, ArgumentsOutOfRangeReadAndWriteNothing) {
  const CardImage card = testing::BusinessCard(300);
  const uint8_t* pixels = card.bgr.data();
  struct Case {
    const char* what;
    const uint8_t* buffer;
    int32_t height, width, bits, rowBytes;
  };
  // 801 one-bit pixels need 101 bytes a row, so 100 is short. Each case must return -1 before
  // touching the buffer or the file.
  const Case cases[] = {
      {"no buffer", nullptr, card.height, card.width, 24, card.rowBytes()},
      {"no rows", pixels, 0, card.width, 24, card.rowBytes()},
      {"negative width", pixels, card.height, -5, 24, card.rowBytes()},
      {"width beyond 16 bits", pixels, 1, 40000, 8, 40000},
      {"16 bits a pixel", pixels, card.height, card.width, 16, card.rowBytes()},
      {"rows shorter than the width", pixels, card.height, card.width, 24, card.rowBytes() - 1},
      {"one-bit rows too short", pixels, card.height, 801, 1, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_(c.buffer, c.height, c.width, c.bits, c.rowBytes, 300, 1, k2D, k1D, 0, kFile,
                    results_.c_str()),
              -1)
        << c.what;
  }
  EXPECT_FALSE(fs::exists(results_));
  // The smallest images there are: read, nothing found.
  EXPECT_EQ(read_(pixels, 1, 1, 24, 3, 300, 1, k2D, k1D, 0, 0, nullptr), 0);
  EXPECT_EQ(read_(pixels, 1, 1, 1, 1, 600, 2, k2D, k1D, 0, 0, nullptr), 0);
  EXPECT_EQ(read_(pixels, 2, 3, 8, 3, 600, 2, k2D, k1D, 0, 0, nullptr), 0);
  // Nothing asked for: nothing read or written. File bit without a path: nothing written.
  EXPECT_EQ(ReadCard(card, 0, kFile), 0);
  // The file option with a null or empty path still reads and counts the barcode but writes
  // nothing.
  EXPECT_EQ(read_(pixels, card.height, card.width, 24, card.rowBytes(), 300, 0, k2D, 0, 0, kFile,
                  nullptr),
            1);
  EXPECT_EQ(
      read_(pixels, card.height, card.width, 24, card.rowBytes(), 300, 0, k2D, 0, 0, kFile, ""), 1);
  EXPECT_EQ(ReadCard(card, 0, k2D), 1);  // file bit clear
  // No call in this test may have created the results file.
  EXPECT_FALSE(fs::exists(results_));
}

TEST_F(ReadImageBarcodesTest, ClipboardHelperGetsTheFindingsOnItsInput) {
  const fs::path wlCopy = FakeHelper("wl-copy");
  const fs::path xclip = FakeHelper("xclip");
  // PATH is only the fake bin directory, so these helpers are the only ones that can be found.
  const ScopedEnv path("PATH", (dir_ / "bin").c_str());
  const CardImage card = testing::BusinessCard(300);
  std::string expected = "QRCode:\n";
  // Every piece between newlines in the QR text, including an empty one after a final newline,
  // becomes a line indented by two spaces.
  for (std::istringstream lines(testing::kBusinessCardQr); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    expected += "  " + line + "\n";
  }
  {
    // With both sessions set, wl-copy is run and xclip is not.
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    const ScopedEnv x("DISPLAY", ":77");
    EXPECT_EQ(ReadCard(card, 0, k2D | kClipboard), 1);
    EXPECT_EQ(Contents(wlCopy.string() + ".args"), "--type\ntext/plain;charset=utf-8\n");
    EXPECT_EQ(Contents(wlCopy.string() + ".input"), expected);
    EXPECT_FALSE(fs::exists(xclip.string() + ".input"));  // Wayland first
  }
  {
    const ScopedEnv x("DISPLAY", ":77");
    EXPECT_EQ(ReadCard(card, 0, k2D | kClipboard), 1);
    // With only DISPLAY set, xclip is run with these arguments and gets the same text.
    EXPECT_EQ(Contents(xclip.string() + ".args"), "-selection\nclipboard\n-in\n");
    EXPECT_EQ(Contents(xclip.string() + ".input"), expected);
  }
  // No desktop session, or nothing found: the helpers are not run.
  fs::remove(xclip.string() + ".input");
  // The fixture has removed both display variables here, so no helper runs although a barcode is
  // found.
  EXPECT_EQ(ReadCard(card, 0, k2D | kClipboard), 1);
  {
    const ScopedEnv x("DISPLAY", ":77");
    const CardImage blank{std::vector<std::uint8_t>(90 * 60 * 3, 255), 90, 60, 300};
    // A session is present but nothing was found, so there is nothing to copy and no helper runs.
    EXPECT_EQ(ReadCard(blank, 0, k2D | kClipboard), 0);
  }
  EXPECT_FALSE(fs::exists(xclip.string() + ".input"));
}

TEST_F(ReadImageBarcodesTest, MissingClipboardHelperIsSilent) {
  fs::create_directories(dir_ / "empty");
  // No helper can be found on this PATH. The call still returns its count and writes the results
  // file.
  const ScopedEnv path("PATH", (dir_ / "empty").c_str());
  const ScopedEnv x("DISPLAY", ":77");
  EXPECT_EQ(ReadCard(testing::BusinessCard(300), 0, k2D | kClipboard | kFile), 1);
  EXPECT_TRUE(fs::exists(results_));
}

}  // namespace
}  // namespace orvel::barcode
