// Binding the device library by name: a missing library or export is told, not crashed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_library.h"

namespace orvel::pelliton {
namespace {

using ::testing::HasSubstr;

TEST(DeviceLibrary, NamedAsTheDataSourceNamesIt) { EXPECT_EQ(DeviceLibrary::defaultFile(), "liborv450.so"); }

TEST(DeviceLibrary, MissingLibraryOrExportIsAReason) {
  std::string error;
  EXPECT_EQ(DeviceLibrary::load("liborv450-not-installed.so", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("cannot load the device library liborv450-not-installed.so"));
  // A library that loads but is not the device library.
  EXPECT_EQ(DeviceLibrary::load("libz.so.1", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("has no export QDX450_InitializeDriver"));
}

// The search order: the older generation's build (which hands other scanners on to its 64-bit
// sibling), then the default; a search where nothing loads gives the last reason.
TEST(DeviceLibrary, SearchesTheOlderGenerationFirst) {
  const auto candidates = DeviceLibrary::candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].file, "liborv45064.so");
  EXPECT_EQ(candidates[0].forwardsTo, "liborv450n64.so");
  EXPECT_EQ(candidates[1].file, "liborv450.so");
  EXPECT_TRUE(candidates[1].forwardsTo.empty());

  std::string chosen = "unchanged";
  std::string error;
  EXPECT_EQ(
      DeviceLibrary::find({{"liborv450-not-installed.so", ""}, {"libz.so.1", ""}}, &chosen, &error),
      nullptr);
  EXPECT_EQ(chosen, "unchanged");
  EXPECT_THAT(error, HasSubstr("has no export QDX450_InitializeDriver"));
}

}  // namespace
}  // namespace orvel::pelliton
