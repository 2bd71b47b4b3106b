// `pelliton calibrate`, `pelliton status` and `pelliton info`.
#pragma once

#include <string>

#include "device_session.h"

namespace orvel::pelliton {

// Waits for the white calibration sheet and calibrates (QDX450_DoCalibration).
ExitStatus runCalibrate(ToolContext& ctx, double waitSeconds);

// Calibrates with the sheet already in the feeder, without waiting or reporting success.
ExitStatus calibrateFedSheet(ToolContext& ctx);

// Scanner found, card in, calibration due, button, one "name: value" line each on the output.
// Done when the scanner answers, NoScanner or Busy otherwise; it initialises nothing, so it is
// as cheap as the data source's polling.
ExitStatus runStatus(ToolContext& ctx);

// The ScannerAbility record, one field a line; needs no scanner.
ExitStatus runInfo(ToolContext& ctx, const std::string& libraryFile);

}  // namespace orvel::pelliton
