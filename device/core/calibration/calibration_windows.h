// Where each scanner generation's calibration looks on the readout line and how it starts its
// searches. The newer chip counts window starts on a 1200 dpi grid, the older one on its 600 dpi
// sensor grid; both calibrations store array index 0 where a full-width page window starts (the
// bed's edge at the slot's border), so a page window finds its own pixels' levels in the arrays.
#pragma once

#include <cstdint>

#include "hardware/older/older_chip.h"
#include "hardware/product_variants.h"
#include "hardware/sensor_geometry.h"
#include "hardware/transport.h"

namespace orvel::device {

struct CalibrationWindows {
  // pixelStart of the shading passes, where their array index 0 lies, at 600 and 300 dpi.
  uint32_t shadingStart600 = 0;
  uint32_t shadingStart300 = 0;
  // Window start units per sensor pixel at 600 and 300 dpi.
  uint32_t unitsPerPixel600 = 0;
  uint32_t unitsPerPixel300 = 0;
  // The first pixel of the searches' lit and lamp-off readings (600 dpi): left of it the sensor
  // is masked.
  uint32_t searchStart = 0;
  // The AFE codes the gain search scans with.
  uint8_t searchGain = 0;
  uint8_t searchOffset = 0;
  // Step dividers of the passes at 600 and 300 dpi.
  uint8_t divider600 = 0;
  uint8_t divider300 = 0;
};

// The newer chip: the bed edge on the 1200 dpi grid (336 and 480), searches from pixel 148 (28
// from 0x0609 on) with gain and offset codes 170.
// The older chip: the bed edge on its 600 dpi grid (148 and 216, 152 and 244 for 0x0607; 108 and
// 122 pixels at 300 dpi), searches from the same pixel at 600 dpi with gain code 1 and offset
// code 80 for 0x0607, 255 for the others.
constexpr CalibrationWindows calibrationWindows(Generation generation, uint16_t productId) {
  if (generation == Generation::Older) {
    const bool wider = productId == 0x0607;
    const uint32_t start600 = older::pixelStartFor(productId, 600, kBedWidth, 0);
    return {.shadingStart600 = start600,
            .shadingStart300 = older::pixelStartFor(productId, 300, kBedWidth, 0),
            .unitsPerPixel600 = 1,
            .unitsPerPixel300 = 2,
            .searchStart = start600,
            .searchGain = 1,
            .searchOffset = static_cast<uint8_t>(wider ? 80 : 255),
            .divider600 = stepDividerFor(older::OlderChip::kOpticalResolution, 600),
            .divider300 = stepDividerFor(older::OlderChip::kOpticalResolution, 300)};
  }
  return {.shadingStart600 = kBedEdgePixelStart600,
          .shadingStart300 = kBedEdgePixelStart300,
          .unitsPerPixel600 = 2,
          .unitsPerPixel300 = 4,
          .searchStart = calibrationStartsEarlier(productId) ? 28u : 148u,
          .searchGain = 170,
          .searchOffset = 170,
          .divider600 = stepDividerFor(Chip::kOpticalResolution, 600),
          .divider300 = stepDividerFor(Chip::kOpticalResolution, 300)};
}

}  // namespace orvel::device
