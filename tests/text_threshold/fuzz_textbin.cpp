// Fuzzes the three exports with geometry taken from the input and the image bytes sized exactly
// (so the sanitizers see any access outside them), and holds each vectorised form of the
// statistics against the reference on the same windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heapkit.h"
#include "text_threshold.h"
#include "textbin.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  int32_t Next16() {  // a signed 16-bit value, or 0 once the input is used up
    if (size < 2) return 0;
    int16_t value;
    std::memcpy(&value, data, 2);
    data += 2;
    size -= 2;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // Small geometry keeps the runs fast; signs and extremes still come through.
  const int32_t height = in.Next16() % 96;
  const int32_t stride = in.Next16() % 160;
  const int32_t top = in.Next16() % 128;
  const int32_t bottom = in.Next16() % 128;
  const int32_t left = in.Next16() % 192;
  const int32_t right = in.Next16() % 192;
  const int32_t destWidth = in.Next16() % 192;
  if (height <= 0 || stride <= 0) return 0;

  std::vector<uint8_t> image(size_t(height) * size_t(stride));
  for (size_t i = 0; i < image.size() && i < in.size; ++i) image[i] = in.data[i];

  int16_t outHeight = 0;
  int16_t outWidth = 0;
  hfreeMem(ThresholdTextImage(image.data(), height, stride, &outHeight, &outWidth));

  // The region exports cannot see the image's height: keep the rows inside it.
  if (bottom < height && top < height) {
    hfreeMem(ThreshTextImageRegion(image.data(), 0, stride, top, bottom, left, right, &outHeight,
                                   &outWidth));
    if (destWidth > 0) {
      std::vector<uint8_t> dest(size_t(height) * size_t(destWidth / 8));
      ThreshTextImageRegionIntoBinImg(image.data(), 0, stride, top, bottom, left, right,
                                      dest.data(), destWidth);
    }
  }

  if (top >= 0 && left >= 0 && bottom <= height && right <= stride) {
    using namespace orvel::textbin;
    const GreyImage grey{image, size_t(stride)};
    const SampleWindow window{top, bottom, left, right};
    const TextStatistics expected = MeasureTextReference(grey, window);
#ifdef __SSE2__
    if (MeasureTextBaseline(grey, window) != expected ||
        (HasAvx2() && MeasureTextAvx2(grey, window) != expected)) {
      std::abort();
    }
#endif
    if (TextThreshold(grey, window) != expected.threshold) std::abort();
  }
  return 0;
}
