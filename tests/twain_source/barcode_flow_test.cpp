// The scan flow's barcode step: where the library is found, what it is passed, and a card's
// barcode read end to end on the virtual scanner.
#include <fstream>
#include <sstream>

#include "card_feeder.h"
#include "core/data_source.h"
#include "flow/barcode_folder.h"
#include "flow/barcode_reading.h"
#include "flow/scan_flow.h"
#include "in_process.h"
#include "orvel/platform/registry.h"
#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

class BarcodeFlowTest : public SourceTest {
 protected:
  // BaseDir/Bin with `library` in it as libbarcode.so (none when empty).
  std::filesystem::path installBarcode(const std::filesystem::path& library) {
    const auto base = env_.root() / "vantix";
    std::filesystem::create_directories(base / "Bin");
    if (!library.empty())
      std::filesystem::copy_file(library, base / "Bin" / "libbarcode.so",
                                 std::filesystem::copy_options::overwrite_existing);
    platform::registryWriteString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix",
                                  "BaseDir", base.string() + "/");
    return base / "Bin";
  }
};

TEST_F(BarcodeFlowTest, FolderNeedsBaseDirAndTheLibraryBeneathIt) {
  EXPECT_FALSE(BarcodeFolder().has_value());
  const auto bin = installBarcode({});
  EXPECT_FALSE(BarcodeFolder().has_value()) << "BaseDir without Bin/libbarcode.so";
  installBarcode(buildLib() / "libbarcode.so");
  ASSERT_TRUE(BarcodeFolder().has_value());
  EXPECT_EQ(*BarcodeFolder(), bin.string());
  platform::registryWriteString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix", "BaseDir",
                                (env_.root() / "vantix").string());
  EXPECT_FALSE(BarcodeFolder().has_value()) << "a folder text must end with a separator";
}

TEST_F(BarcodeFlowTest, TheLibraryGetsItsArgumentsInOrder) {
  const auto bin = installBarcode(buildLib() / "barcodetest" / "libbarcode.so");
  const std::string image = (env_.root() / "card.bmp").string();
  ASSERT_TRUE(WriteNullBMP(image, 24, 300, 1080, 660, true));
  const std::string result = (env_.root() / "args.txt").string();
  // Bits 0, 1, 2 and 17.
  readImageFileBarcodes(image, bin.string(), 0x20007, result);
  EXPECT_EQ(readAll(result), "660 1080 24 3240 300 2 2 4 0 131072 first=255\n");
  // The default options: no licence mode, nothing read, primary-data mode remembered.
  EXPECT_EQ(licenceMode(256), 0);
  EXPECT_EQ(licenceMode(257), 1);
  EXPECT_EQ(licenceMode(0x201), 2);
  // A relative result file lands in the barcode folder.
  readImageFileBarcodes(image, bin.string(), 0, "relative.txt");
  EXPECT_TRUE(std::filesystem::exists(bin / "relative.txt"));
}

TEST_F(BarcodeFlowTest, ACardsBarcodeIsReadIntoTheResultsFile) {
  installBarcode(buildLib() / "libbarcode.so");
  const auto results = env_.root() / "codes.txt";
  writeSetting("Parameter", "bcodeParam", 0x20004);  // 1D codes, to a file
  writeSetting("Parameter", "DeSkew", 0);
  platform::profileWriteString("Parameter", "bcodePath", results.string(), settingsFile());
  feedCard(env_.scannerDir(), "a");
  DataSource source;
  openEnableAndScan(source);
  ASSERT_TRUE(source.barcodeAvailable());
  const std::string text = readAll(results);
  EXPECT_NE(text.find("PELLITON-450"), std::string::npos) << text;
  EXPECT_NE(text.find("Code128"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvel::twain::testing
