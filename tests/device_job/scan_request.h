// A ScanParameter record as the data source fills it for a scan: neutral tone settings and the
// file depth that matches the output mode.
#pragma once

#include <cstdint>

#include "orv450.h"

namespace orvel::device::testing {

inline ScanParameter scanRequest(int16_t mode, int16_t dpi, int16_t left, int16_t width,
                                 int16_t top = 0, int16_t grayChannel = 0) {
  ScanParameter p{};
  p.left = left;
  p.top = top;
  p.width = width;
  p.height = 900;
  p.xDpi = p.yDpi = dpi;
  p.mode = mode;
  p.grayChannel = grayChannel;
  p.bitsPerPixel = mode == QDX450_MODE_COLOR ? 24 : mode == QDX450_MODE_GRAY ? 8 : 1;
  for (ScanTone* t : {&p.red, &p.green, &p.blue}) *t = {0, 0, 100, 255, 0};
  return p;
}

}  // namespace orvel::device::testing
