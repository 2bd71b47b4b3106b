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

}  // namespace
}  // namespace orvel::pelliton
