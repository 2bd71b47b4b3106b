// Where the bed lies in the chip's pixel count. The window start (pixelStart) is counted in
// 1200-dpi units from the chip's line sync; the bed's left edge, as the preview shows it, falls at
// a different count for each step divider because the readout begins one divider's worth of
// pixels later.
#pragma once

#include <cstdint>

namespace orvel::device {

// The bed is 4.10 inches wide; scan windows are measured in 1/100 inch from its left edge.
inline constexpr int32_t kBedWidth = 410;

// pixelStart of the bed's left edge at 600 dpi (divider 2) and at 300 dpi (divider 4).
inline constexpr uint32_t kBedEdgePixelStart600 = 336;
inline constexpr uint32_t kBedEdgePixelStart300 = 480;

inline constexpr uint32_t bedEdgePixelStart(int32_t resolution) {
  return resolution == 600 ? kBedEdgePixelStart600 : kBedEdgePixelStart300;
}

}  // namespace orvel::device
