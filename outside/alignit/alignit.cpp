// The library's one export: argument checks, detection, the turn. Nothing thrown gets past it.
#include <cmath>

#include "alignit.h"
#include "skew.h"

namespace {

// Fixed-point positions of the turn carry 16 fraction bits in 32-bit lanes.
constexpr int32_t kMaxSide = 30000;

}  // namespace

extern "C" ALIGNIT_API int32_t DetectAndDeSkewImage_InPlace(uint8_t* buffer, int32_t rows,
                                                            int32_t width, int32_t bitsPerPixel,
                                                            int32_t stride, float* angle) {
  if (angle != nullptr) *angle = 0.0f;
  if (buffer == nullptr || rows <= 0 || width <= 0 || rows > kMaxSide || width > kMaxSide) return 0;
  if (bitsPerPixel != 8 && bitsPerPixel != 24) return 0;
  const int channels = bitsPerPixel / 8;
  if (stride < static_cast<int64_t>(width) * channels) return 0;
  try {
    const alignit::ImageView view{buffer, width, rows, stride, channels};
    const alignit::Skew skew = alignit::DetectSkew(view);
    if (skew.basis == alignit::Basis::None || std::abs(skew.degrees) > alignit::kMaxDegrees ||
        std::abs(skew.degrees) < alignit::kMinDegrees) {
      return 0;
    }
    const std::array<uint8_t, 3> fill =
        skew.backgroundSeen ? skew.background : std::array<uint8_t, 3>{};
    if (!alignit::RotateInPlace(buffer, width, rows, stride, channels, skew.degrees, fill))
      return 0;
    if (angle != nullptr) *angle = static_cast<float>(skew.degrees);
    return 1;
  } catch (...) {
    // Out of memory in the detection's work buffers: the image is still as it came.
    return 0;
  }
}
