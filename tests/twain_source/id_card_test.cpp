// The quality bar of barcode reading through the data source: an ID card with licence data in
// PDF417 and a Code 128, and a business card with a QR code, fed straight and tilted into the
// virtual scanner, straightened by the scan flow and read into the results file.
#include <fstream>
#include <sstream>

#include "card_feeder.h"
#include "core/data_source.h"
#include "in_process.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/registry.h"
#include "sample_cards.h"
#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

namespace cards = orvel::barcode::testing;
using platform::DynamicLibrary;

void writeCard(const std::filesystem::path& file, const cards::CardImage& card, double angle) {
  std::filesystem::create_directories(file.parent_path());
  // The device flavour stores rows as given: the card is already blue, green, red.
  imaging::BmpFile bmp(imaging::BmpFlavour::Device);
  ASSERT_TRUE(bmp.Create(file.string(), 24, card.dpi, card.width, card.height));
  std::vector<uint8_t> rows = card.bgr;
  ASSERT_EQ(bmp.WritePixelRows(0, 0, card.height, card.width, rows),
            static_cast<uint32_t>(card.height));
  auto ini = file;
  ini.replace_extension(".ini");
  // Away from the border a little, so that a turned card stays on the bed.
  std::ofstream(ini) << "[card]\nangle=" << angle << "\noffset=0.3\n";
}

struct Case {
  const char* card;
  int dpi;
  double angle;
};

class IdCardTest : public SourceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(IdCardTest, EveryCodeAndLicenceFieldIsRead) {
  const Case c = GetParam();
  const auto base = env_.root() / "vantix";
  std::filesystem::create_directories(base / "Bin");
  std::filesystem::copy_file(buildLib() / "libbarcode.so", base / "Bin" / "libbarcode.so");
  platform::registryWriteString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix", "BaseDir",
                                base.string() + "/");
  const auto results = env_.root() / "codes.txt";
  writeSetting("Parameter", "xDpi", c.dpi);
  writeSetting("Parameter", "yDpi", c.dpi);
  writeSetting("ScanArea", "Right", 410);
  writeSetting("ScanArea", "Bottom", 300);
  // Licence data as primary cardholder information, 2D and 1D codes, to a file.
  writeSetting("Parameter", "bcodeParam", 0x20107);
  platform::profileWriteString("Parameter", "bcodePath", results.string(), settingsFile());
  const bool id = std::string(c.card) == "id";
  writeCard(env_.scannerDir() / "feeder" / "card.bmp",
            id ? cards::IdCard(600) : cards::BusinessCard(600), c.angle);

  // A calibrated scanner, as a user's is: its background measure lets the device see a tilted
  // card's first corner.
  feedCard(env_.scannerDir(), "0-white", "white");
  {
    auto device = DynamicLibrary::load("liborv450.so");
    ASSERT_TRUE(device);
    auto init = device->entry<QDX450_InitializeDriverFn>("QDX450_InitializeDriver");
    auto calibrate = device->entry<QDX450_DoCalibrationFn>("QDX450_DoCalibration");
    auto term = device->entry<QDX450_TerminateDriverFn>("QDX450_TerminateDriver");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(calibrate(), 1);
    term();
  }
  DataSource source;
  openEnableAndScan(source);
  ASSERT_TRUE(source.barcodeAvailable());
  const std::string found = readAll(results);
  if (id) {
    for (const char* field : {"T64235789", "PUBLIC", "JOHN", cards::kIdCardCode128})
      EXPECT_NE(found.find(field), std::string::npos) << field << " in\n" << found;
  } else {
    EXPECT_NE(found.find("QR"), std::string::npos) << found;
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, IdCardTest,
                         ::testing::Values(Case{"id", 300, 0}, Case{"id", 300, -12},
                                           Case{"id", 600, 15}, Case{"id", 600, -7.5},
                                           Case{"business", 300, 10}, Case{"business", 600, -12}));

}  // namespace
}  // namespace orvel::twain::testing
