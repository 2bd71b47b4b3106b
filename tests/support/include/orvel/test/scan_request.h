// ScanParameter records as the data source fills them for a scan: neutral tone settings and the
// file depth that matches the output mode.
#pragma once

#include <cstdint>

#include "orv450.h"

namespace orvel::test {

// Tone settings that leave the sensor's response as it is: no brightness or contrast step,
// gamma 1.0, the full input range.
inline constexpr ScanTone kNeutralTone{0, 0, 100, 255, 0};

// A record with only the neutral tones set, for code that reads nothing else.
inline ScanParameter neutralTones() {
  ScanParameter p{};
  p.red = p.green = p.blue = kNeutralTone;
  return p;
}

// A window `left` .. `left + width`, `top` down (1/100 inch), at `dpi` in `mode`.
inline ScanParameter scanRequest(int16_t mode, int16_t dpi, int16_t left, int16_t width,
                                 int16_t top = 0, int16_t grayChannel = 0) {
  ScanParameter p = neutralTones();
  p.left = left;
  p.top = top;
  p.width = width;
  p.height = 900;
  p.xDpi = p.yDpi = dpi;
  p.mode = mode;
  p.grayChannel = grayChannel;
  p.bitsPerPixel = mode == QDX450_MODE_COLOR ? 24 : mode == QDX450_MODE_GRAY ? 8 : 1;
  return p;
}

}  // namespace orvel::test
