// The tuning value of the device settings file "ORV450dr.ini" (system folder): key `current` of
// section `setting`. This hardware generation reads and traces it at every page start but does
// not send it to the scanner.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvel::device {

// The value for a scan at `scanResolution`, clamped to 0..3; 3 at 600 dpi and 2 at 300 dpi when
// the file or key is missing.
int32_t readCurrentSetting(const std::filesystem::path& settingsFile, int scanResolution);

// What the older hardware generation writes to its register 0x6C for that value.
uint8_t currentRegisterValue(int32_t current, int scanResolution);

}  // namespace orvel::device
