// The C interface of libtextbin.so: argument checks, the threshold, and the outside libraries
// for alignment, packing and memory.
#include <algorithm>
#include <memory>
#include <optional>

#include "heapkit.h"
#include "pixtool1.h"
#include "text_threshold.h"
#include "textbin.h"

#define TEXTBIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using orvel::textbin::GreyImage;
using orvel::textbin::SampleWindow;
using orvel::textbin::TextThreshold;

constexpr int32_t kMaxCoordinate = 32767;  // sizes and coordinates are 16-bit signed
constexpr int32_t kMinRegionSide = 8;      // one whole packed byte
constexpr int32_t kMinImageSide = 5;

struct HeapkitDeleter {
  void operator()(uint8_t* block) const { hfreeMem(block); }
};
using HeapkitBlock = std::unique_ptr<uint8_t, HeapkitDeleter>;

HeapkitBlock NewBlock(size_t rows, size_t bytesPerRow) {
  // Rows and bytes per row are at most 32767 and 4095: the size fits in 32 bits.
  return HeapkitBlock(static_cast<uint8_t*>(
      hallocMem(static_cast<uint32_t>(rows * bytesPerRow), HEAPKIT_ZEROINIT)));
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// A region with its left and right edges moved to byte boundaries.
struct Region {
  int32_t top;
  int32_t bottom;
  int32_t left;
  int32_t right;
  int32_t rows() const { return bottom - top + 1; }
  int32_t columns() const { return right - left + 1; }
  bool tooSmall() const { return rows() < kMinRegionSide || columns() < kMinRegionSide; }
};

std::optional<Region> AlignedRegion(const uint8_t* image, int32_t stride, int32_t top,
                                    int32_t bottom, int32_t left, int32_t right) {
  if (image == nullptr || !InRange(stride, 1, kMaxCoordinate) || !InRange(top, 0, kMaxCoordinate) ||
      !InRange(bottom, top, kMaxCoordinate) || !InRange(left, 0, stride - 1) ||
      !InRange(right, left, stride - 1)) {
    return std::nullopt;
  }
  return Region{top, bottom, FindNearestByteCol(left, stride, PIXTOOL1_LEFT_BOUND),
                FindNearestByteCol(right, stride, PIXTOOL1_RIGHT_BOUND)};
}

// The statistics leave out the region's last row and last column.
uint8_t RegionThreshold(const uint8_t* image, int32_t stride, const Region& region) {
  const GreyImage grey{{image, size_t(region.bottom + 1) * size_t(stride)}, size_t(stride)};
  return TextThreshold(grey, SampleWindow{region.top, region.bottom, region.left, region.right});
}

}  // namespace

TEXTBIN_EXPORT uint8_t* ThresholdTextImage(const uint8_t* image, int32_t height, int32_t width,
                                           int16_t* outHeight, int16_t* outWidth) {
  if (image == nullptr || outHeight == nullptr || outWidth == nullptr ||
      !InRange(height, kMinImageSide, kMaxCoordinate) ||
      !InRange(width, kMinImageSide, kMaxCoordinate)) {
    return nullptr;
  }
  // The central 70 % of each direction: borders of a scan are paper edge and background.
  const SampleWindow centre{static_cast<int32_t>(0.15 * height),
                            static_cast<int32_t>(0.85 * height), static_cast<int32_t>(0.15 * width),
                            static_cast<int32_t>(0.85 * width)};
  const GreyImage grey{{image, size_t(height) * size_t(width)}, size_t(width)};
  const uint8_t threshold = TextThreshold(grey, centre);

  const int32_t bytesPerRow = width / 8;
  *outWidth = static_cast<int16_t>(8 * bytesPerRow);
  *outHeight = static_cast<int16_t>(height);
  HeapkitBlock block = NewBlock(size_t(height), size_t(bytesPerRow));
  if (!block ||
      !ThreshAndPackByteIntoBinImage(image, height, width, block.get(), bytesPerRow, threshold)) {
    return nullptr;
  }
  return block.release();
}

TEXTBIN_EXPORT uint8_t* ThreshTextImageRegion(const uint8_t* image, int32_t /*reserved*/,
                                              int32_t stride, int32_t top, int32_t bottom,
                                              int32_t left, int32_t right, int16_t* outHeight,
                                              int16_t* outWidth) {
  const std::optional<Region> region = AlignedRegion(image, stride, top, bottom, left, right);
  if (!region || region->tooSmall() || outHeight == nullptr || outWidth == nullptr) {
    return nullptr;
  }
  const uint8_t threshold = RegionThreshold(image, stride, *region);

  const int32_t bytesPerRow = region->columns() / 8;
  *outWidth = static_cast<int16_t>(8 * bytesPerRow);
  *outHeight = static_cast<int16_t>(region->rows());
  HeapkitBlock block = NewBlock(size_t(region->rows()), size_t(bytesPerRow));
  if (!block || !ThreshByteRegionIntoBinImage(image, stride, region->top, region->left, block.get(),
                                              region->rows(), bytesPerRow, threshold)) {
    return nullptr;
  }
  return block.release();
}

TEXTBIN_EXPORT int32_t ThreshTextImageRegionIntoBinImg(const uint8_t* image, int32_t /*reserved*/,
                                                       int32_t stride, int32_t top, int32_t bottom,
                                                       int32_t left, int32_t right, uint8_t* dest,
                                                       int32_t destWidth) {
  // The destination is the grey image's one-bit twin: as wide as the image, so within the
  // stride, and the region within its width.
  if (dest == nullptr || !InRange(destWidth, 1, std::min(stride, kMaxCoordinate)) ||
      right >= destWidth) {
    return 0;
  }
  std::optional<Region> region = AlignedRegion(image, stride, top, bottom, left, right);
  if (!region) {
    return 0;
  }
  // Rounding the right edge outwards may pass the destination's last whole byte when the
  // stride is wider than the image; the destination row has no room there.
  const int32_t destBytesPerRow = destWidth / 8;
  region->right = std::min(region->right, 8 * destBytesPerRow - 1);
  if (region->tooSmall()) {
    return 0;
  }
  const uint8_t threshold = RegionThreshold(image, stride, *region);
  return ThreshByteRegionIntoFullBinImage(image, stride, region->top, region->left, region->bottom,
                                          region->right, dest, destBytesPerRow, threshold);
}
