// What the device library can do with the virtual scanner yet, found out once per test program
// by calling its exports in a child process. Tests that need a capability the library does not
// have skip with the probe's findings instead of failing for a reason outside the tool.
#pragma once

#include <string>

namespace orvel::pelliton::testing {

struct VirtualScannerAbilities {
  bool findsScanner = false;  // QDX450_HasDevice succeeds
  bool sensesCard = false;    // QDX450_IsPaperIn reports the card in the feeder
  bool scansPage = false;     // a page starts and QDX450_ReadData delivers lines
  bool answersCalibrationQuery = false;  // QDX450_IsNeedCalibration writes its answer
  bool calibrates = false;    // QDX450_DoCalibration succeeds with a white sheet
  std::string findings;       // for skip messages
};

const VirtualScannerAbilities& virtualScannerAbilities();

}  // namespace orvel::pelliton::testing

#define PELLITON_REQUIRE(ability, what)                                                        \
  do {                                                                                         \
    const auto& abilities = ::orvel::pelliton::testing::virtualScannerAbilities();            \
    if (!abilities.ability)                                                                    \
      GTEST_SKIP() << "the device library cannot " what " on the virtual scanner yet ("       \
                   << abilities.findings << ")";                                               \
  } while (false)
