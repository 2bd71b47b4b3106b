// The settings file: every key with its default, loads, saves and the paper-size choices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "flow/scan_settings.h"
#include "orvel/platform/ini.h"
#include "orvel/test/temp_dir.h"

namespace orvel::twain {
namespace {

// Stands in for the device's ability query with a bed 410 wide and 900 long; the 410 is the width
// the preview coordinates below are mirrored against, e.g. preview.left = 410 - left - width.
int32_t scannerAbility(ScannerAbility* a) {
  *a = ScannerAbility{};
  a->maxWidth = 410;
  a->maxLength = 900;
  return 1;
}

class SettingsTest : public ::testing::Test {
 protected:
  // Pointing XDG_CONFIG_HOME at the temporary root makes the settings path resolve to
  // root_/Orvel/ORV450.ini, which file() repeats; root_ is read from temp_, so temp_ must stay
  // declared before it.
  SettingsTest() { ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1); }

  std::filesystem::path file() const { return root_ / "Orvel" / "ORV450.ini"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  // -9999 is the answer for a key that is absent, so a test can tell "never written" from any
  // written value.
  int key(const char* section, const char* k) const {
    return platform::profileGetInt(section, k, -9999, file());
  }
  // Each call reads the file afresh into a new record, so a test can save and then load back to
  // check the round trip.
  SourceSettings load() const {
    SourceSettings s;
    LoadScanSettings(s, &scannerAbility);
    return s;
  }

  orvel::test::TempDir temp_{"orv_settings"};
  std::filesystem::path root_ = temp_.path();
};

TEST_F(SettingsTest, PathIsUnderTheConfigFolderAndIsCreated) {
  const auto path = SettingsFilePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, file());
  EXPECT_TRUE(std::filesystem::is_directory(file().parent_path()));
}

// The default preview box follows from the default area: 360 wide at left 0 gives 410 - 0 - 360 =
// 50 to 410, and 220 high gives 0 to 220.
TEST_F(SettingsTest, EmptyFileYieldsEveryDefault) {
  write("");
  const SourceSettings s = load();
  const ScanParameter& p = s.scan.parameter;
  EXPECT_EQ(p.mode, QDX450_MODE_COLOR);
  EXPECT_EQ(p.bitsPerPixel, 24);
  EXPECT_EQ(p.xDpi, 300);
  EXPECT_EQ(p.yDpi, 300);
  EXPECT_EQ(p.left, 0);
  EXPECT_EQ(p.top, 0);
  EXPECT_EQ(p.width, 360);
  EXPECT_EQ(p.height, 220);
  EXPECT_EQ(s.scan.ScanSize, kSizeBusinessLandscape);
  EXPECT_EQ(s.scan.OutType, 0);
  EXPECT_EQ(s.scan.DuplexMode, 1);
  EXPECT_EQ(s.scan.NumCards, 1);
  EXPECT_EQ(s.scan.Crop, 1);
  EXPECT_EQ(s.scan.DeSkew, 1);
  EXPECT_EQ(s.scan.AutoFeed, 1);
  EXPECT_EQ(s.scan.CaliCheck, 0);
  EXPECT_EQ(s.scan.bcodeParam, 256);
  EXPECT_EQ(s.scan.bcodePath, "");
  EXPECT_EQ(s.scan.DPIMsgCount, 0);
  EXPECT_EQ(p.trimEdge, 1);
  EXPECT_EQ(p.grayChannel, 0);
  EXPECT_EQ(p.leftSkip, 40);
  EXPECT_EQ(p.rightSkip, 73);
  EXPECT_EQ(p.scanSpeed, 5400);
  EXPECT_EQ(p.feedDir, 0);
  for (const ScanTone* t : {&p.red, &p.green, &p.blue}) {
    EXPECT_EQ(t->brightness, 0);
    EXPECT_EQ(t->contrast, 0);
    EXPECT_EQ(t->gamma, 100);
    EXPECT_EQ(t->highlight, 255);
    EXPECT_EQ(t->shadow, 0);
  }
  EXPECT_EQ(s.preview.left, 50);
  EXPECT_EQ(s.preview.right, 410);
  EXPECT_EQ(s.preview.top, 0);
  EXPECT_EQ(s.preview.bottom, 220);
  EXPECT_EQ(p.reserved14, 0);
}

TEST_F(SettingsTest, EveryKeyIsRead) {
  write(
      "[Parameter]\nScanSize=1062\nxDpi=600\nyDpi=400\nMode=1\nOutType=1\nDuplexMode=3\n"
      "NumCards=4\nCrop=0\nDeSkew=0\nAutoFeed=0\nCaliCheck=1\nDPIMsgCount=2\nbcodeParam=131335\n"
      "bcodePath=/home/u/codes.txt\nTrimEdge=0\nGrayChannel=2\nleftSkip=11\nrightSkip=12\n"
      "scanspeed=3000\nFeedDir=1\n"
      "[ImageProcess]\nBrightness=-20\nContrast=15\nGamma=180\nHighlight=240\nShadow=12\n"
      "[ScanArea]\nLeft=1\nTop=2\nRight=3\nBottom=4\n"
      "[UserArea]\nLeft=30\nTop=40\nRight=330\nBottom=290\n");
  // ScanSize 1062 is the custom size, so the area comes from [UserArea] and not [ScanArea]: 330 -
  // 30 = 300 wide and 290 - 40 = 250 high.
  const SourceSettings s = load();
  const ScanParameter& p = s.scan.parameter;
  EXPECT_EQ(s.scan.ScanSize, kSizeCustom);
  EXPECT_EQ(p.left, 30);
  EXPECT_EQ(p.top, 40);
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 250);
  EXPECT_EQ(p.xDpi, 600);
  EXPECT_EQ(p.yDpi, 400);
  // Mode=1 selects gray, and bits per pixel follow the mode (8 here, 24 for colour, 1 for line
  // art).
  EXPECT_EQ(p.mode, QDX450_MODE_GRAY);
  EXPECT_EQ(p.bitsPerPixel, 8);
  EXPECT_EQ(s.scan.OutType, 1);
  EXPECT_EQ(s.scan.DuplexMode, 3);
  EXPECT_EQ(s.scan.NumCards, 4);
  EXPECT_EQ(s.scan.Crop, 0);
  EXPECT_EQ(s.scan.DeSkew, 0);
  EXPECT_EQ(s.scan.AutoFeed, 0);
  EXPECT_EQ(s.scan.CaliCheck, 1);
  EXPECT_EQ(s.scan.DPIMsgCount, 2);
  EXPECT_EQ(s.scan.bcodeParam, 131335);
  EXPECT_EQ(s.scan.bcodePath, "/home/u/codes.txt");
  EXPECT_EQ(p.trimEdge, 0);
  EXPECT_EQ(p.grayChannel, 2);
  EXPECT_EQ(p.leftSkip, 11);
  EXPECT_EQ(p.rightSkip, 12);
  EXPECT_EQ(p.scanSpeed, 3000);
  EXPECT_EQ(p.feedDir, 1);
  for (const ScanTone* t : {&p.red, &p.green, &p.blue}) {
    EXPECT_EQ(t->brightness, -20);
    EXPECT_EQ(t->contrast, 15);
    EXPECT_EQ(t->gamma, 180);
    EXPECT_EQ(t->highlight, 240);
    EXPECT_EQ(t->shadow, 12);
  }
  // The preview's left edge is mirrored: 410 - 30 - 300 = 80, and its right edge is 410 - 30 =
  // 380.
  EXPECT_EQ(s.preview.left, 80);  // 410 - 30 - 300
  EXPECT_EQ(s.preview.right, 380);
  EXPECT_EQ(s.preview.top, 40);
  EXPECT_EQ(s.preview.bottom, 290);
}

TEST_F(SettingsTest, AreaSectionAndDerivedPaperSize) {
  struct Case {
    const char* text;
    int32_t scanSize;
    int16_t width;
  } cases[] = {
      {"[Parameter]\nScanSize=1060\n[ScanArea]\nRight=100\n[UserArea]\nRight=200\n", 1060, 100},
      {"[Parameter]\nScanSize=1062\n[ScanArea]\nRight=100\n[UserArea]\nRight=200\n", 1062, 200},
      {"[ScanArea]\nLeft=0\nTop=0\nRight=350\nBottom=500\n", kSizePhoto, 350},
      {"[ScanArea]\nRight=220\nBottom=360\n", kSizeBusinessPortrait, 220},
      {"[ScanArea]\nRight=400\nBottom=600\n", kSizeLargePhoto, 400},
      {"[ScanArea]\nRight=380\nBottom=260\n", kSizeExtendedCard, 380},
      {"[ScanArea]\nRight=381\nBottom=260\n", kSizeCustom, 381},
  };
  for (const Case& c : cases) {
    write(c.text);
    const SourceSettings s = load();
    EXPECT_EQ(s.scan.ScanSize, c.scanSize) << c.text;
    EXPECT_EQ(s.scan.parameter.width, c.width) << c.text;
  }
}

TEST_F(SettingsTest, ModeFiveIsColourAndValuesTruncateToSixteenBits) {
  // Mode 5 is out of range and loads as colour; 65836 - 65536 = 300, so only the low 16 bits of
  // the resolution survive.
  write("[Parameter]\nMode=5\nxDpi=65836\n");
  const SourceSettings s = load();
  EXPECT_EQ(s.scan.parameter.mode, QDX450_MODE_COLOR);
  EXPECT_EQ(s.scan.parameter.bitsPerPixel, 24);
  EXPECT_EQ(s.scan.parameter.xDpi, 300);  // 65836 & 0xffff
}

// Found by the settings-file fuzzer: an edge at the 32-bit limit minus the other edge overflowed.
TEST_F(SettingsTest, AreaEdgesAtTheIntegerLimitsTruncateWithoutOverflow) {
  // Right - Left = -2147483648 - 1 = -2147483649, whose low 16 bits are 0xFFFF, i.e. -1; Bottom -
  // Top = 2147483647 + 2 = 2147483649, whose low 16 bits are 1.
  write("[ScanArea]\nLeft=1\nTop=-2\nRight=-2147483648\nBottom=2147483647\n");
  const SourceSettings s = load();
  EXPECT_EQ(s.scan.parameter.width, -1);  // -2147483649 kept to 16 bits
  EXPECT_EQ(s.scan.parameter.height, 1);  // 2147483649 kept to 16 bits
}

TEST_F(SettingsTest, SaveWritesTheDialogsChoicesAndLoadsBack) {
  SourceSettings s = load();
  // The preview is 410 - 109 = 301 wide; the save stores 302, and its user area starts at 410 -
  // 410 = 0, so Right = 0 + 302.
  s.preview = {109, 20, 410, 320};  // 301 wide: saved as 302
  s.scan.NumCards = 3;
  DialogChoices choices;
  choices.paperSize = kSizeCustom;
  choices.resolution = 600;
  choices.imageType = ImageType::BlackAndWhite;
  choices.brightness = -40;
  choices.outType = 1;
  choices.crop = false;
  choices.deskew = true;
  choices.autoFeed = false;
  SaveDialogSettings(s, &scannerAbility, choices);
  EXPECT_EQ(s.scan.parameter.width, 302);
  EXPECT_EQ(key("UserArea", "Left"), 0);
  EXPECT_EQ(key("UserArea", "Top"), 20);
  EXPECT_EQ(key("UserArea", "Right"), 302);
  EXPECT_EQ(key("UserArea", "Bottom"), 320);
  EXPECT_EQ(key("ScanArea", "Right"), -9999) << "the preset area is untouched";
  EXPECT_EQ(key("Parameter", "ScanSize"), kSizeCustom);
  EXPECT_EQ(key("Parameter", "xDpi"), 600);
  EXPECT_EQ(key("Parameter", "yDpi"), 600);
  EXPECT_EQ(key("Parameter", "Mode"), 0);
  EXPECT_EQ(key("ImageProcess", "Brightness"), -40);
  EXPECT_EQ(key("Parameter", "OutType"), 1);
  EXPECT_EQ(key("Parameter", "Crop"), 0);
  EXPECT_EQ(key("Parameter", "NumCards"), 3);
  EXPECT_EQ(key("Parameter", "DeSkew"), 1);
  EXPECT_EQ(key("Parameter", "AutoFeed"), 0);

  const SourceSettings back = load();
  EXPECT_EQ(back.scan.parameter.mode, QDX450_MODE_LINEART);
  EXPECT_EQ(back.scan.parameter.bitsPerPixel, 1);
  EXPECT_EQ(back.scan.parameter.width, 302);
  EXPECT_EQ(back.scan.parameter.red.brightness, -40);
  // Loading back mirrors the saved area: 410 - 0 - 302 = 108, one less than the 109 that was
  // saved.
  EXPECT_EQ(back.preview.left, 108);
  EXPECT_EQ(back.preview.right, 410);

  // Nothing checked: the record keeps its values and "Mode" is written as 2.
  SaveDialogSettings(s, &scannerAbility, DialogChoices{});
  // With default choices the paper size is written as 0 rather than custom, so the area goes to
  // [ScanArea], where Right becomes 302 while the user area keeps its values.
  EXPECT_EQ(key("Parameter", "Mode"), 2);
  EXPECT_EQ(key("Parameter", "xDpi"), 600);
  EXPECT_EQ(key("Parameter", "ScanSize"), 0);
  EXPECT_EQ(key("ScanArea", "Right"), 302);
}

TEST_F(SettingsTest, PresetMovesTheAreaAgainstTheBorder) {
  // The photo preset is 350 x 500, so the box is set against the right border: left = 410 - 350 =
  // 60, and top stays 0.
  SourceSettings s = load();  // 360 x 220 at device 0,0
  ChoosePresetSize(s, &scannerAbility, kSizePhoto);
  EXPECT_EQ(s.preview.left, 60);
  EXPECT_EQ(s.preview.right, 410);
  EXPECT_EQ(s.preview.top, 0);
  EXPECT_EQ(s.preview.bottom, 500);
  EXPECT_EQ(key("ScanArea", "Right"), 350);
  EXPECT_EQ(key("ScanArea", "Bottom"), 500);
  EXPECT_EQ(key("Parameter", "ScanSize"), kSizePhoto);
  // The same width keeps the area where it is.
  s.preview = {10, 30, 360, 530};
  ChoosePresetSize(s, &scannerAbility, kSizePhoto);
  EXPECT_EQ(s.preview.left, 10);
  EXPECT_EQ(s.preview.top, 30);
}

TEST_F(SettingsTest, CustomSizeComesFromTheUserAreaWithCorrections) {
  struct Case {
    const char* area;
    PreviewArea expected;
  } cases[] = {
      {"[UserArea]\nLeft=10\nTop=20\nRight=310\nBottom=220\n", {100, 20, 400, 220}},
      {"", {50, 0, 410, 220}},
      {"[UserArea]\nLeft=-20\nRight=300\n", {110, 0, 410, 220}},   // right beyond the bed
      {"[UserArea]\nLeft=0\nRight=500\n", {50, 0, 410, 220}},      // left below 0
      {"[UserArea]\nTop=100\nBottom=950\n", {50, 100, 410, 220}},  // bottom beyond
      {"[UserArea]\nTop=-5\nBottom=100\n", {50, 0, 410, 100}},     // top below 0
  };
  // Traced cases: the area 10..310 mirrors to 100..400; an empty file gives the default box; Left
  // -20 with width 320 would reach 430 and comes back as 110..410; a 500-wide area falls back to
  // the default horizontal span; Bottom 950, past the 900 bed, gives 220; Top -5 becomes 0.
  for (const Case& c : cases) {
    write(c.area);
    // A fresh record each time, so that only the file decides the outcome.
    SourceSettings s;
    ChooseCustomSize(s, &scannerAbility);
    EXPECT_EQ(s.preview.left, c.expected.left) << c.area;
    EXPECT_EQ(s.preview.top, c.expected.top) << c.area;
    EXPECT_EQ(s.preview.right, c.expected.right) << c.area;
    EXPECT_EQ(s.preview.bottom, c.expected.bottom) << c.area;
    EXPECT_EQ(s.scan.ScanSize, kSizeCustom);
    EXPECT_EQ(key("Parameter", "ScanSize"), kSizeCustom);
  }
}

TEST_F(SettingsTest, CorrectionTablesUseTheFiveValuesForEveryChannel) {
  write("[ImageProcess]\nBrightness=10\nContrast=20\nGamma=150\nHighlight=200\nShadow=5\n");
  SourceSettings s = load();
  // The callback is a lambda without captures, so it can convert to a function pointer; the
  // counter must therefore be static, and it is reset here so a rerun of the test starts at zero.
  static int calls = 0;
  calls = 0;
  RebuildCorrectionTables(
      s, [](uint8_t* t, int16_t b, int16_t c, uint16_t h, uint16_t sh, uint16_t g) {
        ++calls;
        for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(b + c + h + sh + g);
      });
  // One table for each of the red, green and blue channels, each built from the same five
  // [ImageProcess] values.
  EXPECT_EQ(calls, 3);
  // 10 + 20 + 200 + 5 + 150 = 385, which is 129 once narrowed to a byte; this checks that each
  // argument arrives in its own position.
  for (const auto& table : s.tables)
    EXPECT_EQ(table[7], static_cast<uint8_t>(10 + 20 + 200 + 5 + 150));
}

}  // namespace
}  // namespace orvel::twain
