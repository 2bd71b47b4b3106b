/*
 * Reads the tuning value and packs it into the older chip's register byte.
 */
#include "core/job/device_tuning.h"

#include <algorithm>

#include "orvel/platform/ini.h"

namespace orvel::device {

int32_t readCurrentSetting(const std::filesystem::path& settingsFile, int scanResolution) {
  const int32_t fallback = scanResolution == 600 ? 3 : 2;
  return std::clamp(platform::profileGetInt("setting", "current", fallback, settingsFile), 0, 3);
}

uint8_t currentRegisterValue(int32_t current, int scanResolution) {
  const uint8_t base = scanResolution == 600 ? 0x61 : 0x51;
  // The value sits in bits 2-3: 2 at 300 dpi gives 0x51 | 0x08 = 0x59.
  return static_cast<uint8_t>(base | (current << 2));
}

}  // namespace orvel::device
