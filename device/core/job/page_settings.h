// The first step of a scan job: the caller's window and mode, with what the scanner is, turned
// into the chip's settings for a page. Pure: no device, no trace, no state, so every rule of the
// request (colour or one channel, 300 or 600 dpi, the window on the sensor, the exposures) can be
// checked with literal values.
#pragma once

#include <cstdint>
#include <optional>

#include "hardware/chip_settings.h"
#include "hardware/transport.h"
#include "orv450.h"

namespace orvel::device {

// What the request depends on besides the caller's record.
struct DeviceFacts {
  uint16_t productId = 0;
  Generation generation = Generation::Newer;
};

// The chip settings of one page, with the two values the job keeps beside them.
struct PageSettings {
  ChipSettings chip;
  // Lines of the window's top margin, dropped from the page's first card lines.
  int32_t topSkipLines = 0;
  // Bytes of one line as the chip delivers it (pixels x chip bits per pixel / 8).
  uint32_t chipLineBytes = 0;
};

// Why a request cannot be scanned.
enum class PageSettingsError {
  // A window off the 4.10-inch bed, without width, with a negative top, or a resolution
  // outside 1..600. Nothing is computed.
  Window,
  // A grey channel other than 0, 1, 2 on a one-channel scan. The window is valid: the pixel
  // start, pixels and top skip are computed, the rest is not.
  GreyChannel,
};

struct PageRequest {
  PageSettings settings;
  std::optional<PageSettingsError> error;
};

// The highest resolution a page can ask for.
inline constexpr int32_t kMaxPageResolution = 600;

PageRequest pageSettingsFor(const ScanParameter& parameter, const DeviceFacts& device);

}  // namespace orvel::device
