// Which USB devices the probe may open: the identifier lists of the device settings file.
#include <gtest/gtest.h>

#include <fstream>

#include "device_test_env.h"
#include "orvel/device/device_settings.h"

namespace orvel::device {
namespace {

// Separators may be commas, spaces or tabs, and the prefix may be "0x" or "0X". In the last case
// every token but 0x0605 is skipped: values over 0xFFFF, a sign, a bare prefix, "12ab" (not
// decimal without a prefix) and a non-hex digit.
TEST(IdList, ParsesHexadecimalAndDecimalAndSkipsTheRest) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ids;
  };
  const Case cases[] = {
      {"", {}},
      {"0x0609", {0x0609}},
      {"0x0609,0x060b", {0x0609, 0x060B}},
      {" 0x0609 ,\t0X060B  1545 ", {0x0609, 0x060B, 1545}},
      {"0xFFFF 65535", {0xFFFF, 0xFFFF}},
      {"0x10000 65536 -1 0x 12ab 0x12g4 0x0605", {0x0605}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIdList(c.text), c.ids) << c.text;
}

// The table shows the rules together. With no build vendor and no file, nothing is accepted. A
// vendor in the file stands in for a zero build vendor. A product list in the file replaces the
// known products rather than adding to them. Section and key names match in any case, and keys
// under other sections are ignored.
TEST(ScannerIds, BuildVendorAndSettingsFileDecideTogether) {
  const TestEnvironment env("settings");
  const auto file = env.root() / "ORV450dr.ini";
  struct Case {
    const char* name;
    const char* ini;  // null: no file
    uint16_t buildVendor;
    uint16_t vendor, product;
    bool candidate;
  };
  const Case cases[] = {
      {"nothing configured", nullptr, 0, 0x1234, 0x0609, false},
      {"build vendor, known product", nullptr, 0x1234, 0x1234, 0x0609, true},
      {"build vendor, unknown product", nullptr, 0x1234, 0x1234, 0x0610, false},
      {"other vendor, known product", nullptr, 0x1234, 0x4321, 0x0609, false},
      {"vendor from the file", "[usb]\nvendor=0x4321\n", 0, 0x4321, 0x060B, true},
      {"product list replaces the known ones", "[USB]\nProduct=0x0700\n", 0x1234, 0x1234, 0x0609,
       false},
      {"product from the file", "[usb]\nproduct=0x0700, 0x0609\n", 0x1234, 0x1234, 0x0700, true},
      {"empty product list accepts none", "[usb]\nproduct=\n", 0x1234, 0x1234, 0x0609, false},
      {"other sections do not count", "[setting]\nvendor=0x4321\n", 0, 0x4321, 0x0609, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before configuredScannerIds reads it.
    if (c.ini != nullptr) std::ofstream(file) << c.ini;
    const ScannerIds ids = configuredScannerIds(file, c.buildVendor);
    EXPECT_EQ(ids.matches(c.vendor, c.product), c.candidate);
  }
}

// The environment's constructor points ORVEL_SYSTEM_DIR at root()/etc, so this checks that
// deviceSettingsFile follows that variable.
TEST(ScannerIds, SettingsFileLivesInTheSystemFolder) {
  const TestEnvironment env("settings-path");
  EXPECT_EQ(deviceSettingsFile(), env.root() / "etc" / "ORV450dr.ini");
}

}  // namespace
}  // namespace orvel::device
