/*
 * Exported C entry points of the one-bit packing library. Each one checks its arguments and
 * returns 0, having written nothing, when any is out of range. It then walks the grey rows and
 * gives each row, or each run of whole bytes within a row, to PackRow; MergeBits handles a byte
 * that the region shares with pixels outside it. Row offsets are computed in 64-bit or
 * pointer-width arithmetic, so large images do not overflow int32_t.
 */
#include "pixtool1.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "pack_row.h"

#define PIXTOOL1_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeping the stride within this bound lets every result of FindNearestByteCol fit in int16_t.
constexpr int32_t kMaxStride = 32767;  // the callers' coordinates are 16-bit

// Widens the row index before multiplying, so row * stride cannot overflow 32 bits.
const uint8_t* GreyRow(const uint8_t* image, int32_t stride, int64_t row) {
  return image + static_cast<ptrdiff_t>(row) * stride;
}

}  // namespace

PIXTOOL1_EXPORT int16_t FindNearestByteCol(int32_t col, int32_t stride, int32_t side) {
  if (stride < 1 || stride > kMaxStride || col < 0 || col >= stride) {
    return -1;
  }
  const int32_t wholeBytesEnd = stride / 8 * 8;  // first column past the row's whole bytes
  if (side == PIXTOOL1_LEFT_BOUND) {
    // Example: col 4 gives 7 / 8 * 8 = 0 and col 5 gives 8; with stride 20, whole bytes end at 16,
    // so col 13 gives 16 and is kept.
    const int32_t aligned = (col + 3) / 8 * 8;  // 4 past a boundary is a tie: round down
    return static_cast<int16_t>(std::min(aligned, wholeBytesEnd));
  }
  if (side == PIXTOOL1_RIGHT_BOUND) {
    // Example: col 3 gives 8 / 8 * 8 - 1 = 7 and col 2 gives -1; with stride 20, col 19 gives 23
    // and is clamped to 15.
    const int32_t aligned = (col + 1 + 4) / 8 * 8 - 1;  // a tie rounds up
    return static_cast<int16_t>(std::min(aligned, wholeBytesEnd - 1));
  }
  return -1;
}

PIXTOOL1_EXPORT int32_t ThreshAndPackByteIntoBinImage(const uint8_t* image, int32_t height,
                                                      int32_t width, uint8_t* dest,
                                                      int32_t bytesPerRow, uint8_t threshold) {
  if (image == nullptr || dest == nullptr || height < 0 || width < 0 || bytesPerRow < 0) {
    return 0;
  }
  // Example: width 20 with 4 bytes per row packs 20 pixels into 3 bytes; the bits past pixel 19 in
  // byte 2 come out 0, and the memset below zeroes byte 3.
  const size_t pixels = std::min<size_t>(static_cast<size_t>(width), size_t{8} * bytesPerRow);
  const size_t packedBytes = (pixels + 7) / 8;
  for (int64_t row = 0; row < height; ++row) {
    uint8_t* packed = dest + static_cast<ptrdiff_t>(row) * bytesPerRow;
    pixtool1::PackRow(GreyRow(image, width, row), pixels, packed, threshold);
    std::memset(packed + packedBytes, 0, static_cast<size_t>(bytesPerRow) - packedBytes);
  }
  return 1;
}

PIXTOOL1_EXPORT int32_t ThreshByteRegionIntoBinImage(const uint8_t* image, int32_t stride,
                                                     int32_t top, int32_t left, uint8_t* dest,
                                                     int32_t rowCount, int32_t bytesPerRow,
                                                     uint8_t threshold) {
  // The 64-bit sum keeps left + 8 * bytesPerRow from overflowing before it is compared with the
  // stride.
  if (image == nullptr || dest == nullptr || stride < 1 || top < 0 || left < 0 || rowCount < 0 ||
      bytesPerRow < 0 || int64_t{left} + int64_t{8} * bytesPerRow > stride) {
    return 0;
  }
  const size_t pixels = size_t{8} * static_cast<size_t>(bytesPerRow);
  for (int64_t row = 0; row < rowCount; ++row) {
    pixtool1::PackRow(GreyRow(image, stride, top + row) + left, pixels,
                      dest + static_cast<ptrdiff_t>(row) * bytesPerRow, threshold);
  }
  return 1;
}

PIXTOOL1_EXPORT int32_t ThreshByteRegionIntoFullBinImage(const uint8_t* image, int32_t stride,
                                                         int32_t top, int32_t left, int32_t bottom,
                                                         int32_t right, uint8_t* dest,
                                                         int32_t destBytesPerRow,
                                                         uint8_t threshold) {
  if (image == nullptr || dest == nullptr || top < 0 || top > bottom || left < 0 || left > right ||
      right >= stride || int64_t{right} >= int64_t{8} * destBytesPerRow) {
    return 0;
  }
  // Example: left 5 and right 20 give end 21. MergeBits fills pixels 5..7 of byte 0, PackRow packs
  // pixels 8..15 as one whole byte, and MergeBits fills pixels 16..20 of byte 2, keeping its last
  // three bits.
  const size_t end = static_cast<size_t>(right) + 1;
  for (int64_t row = top; row <= bottom; ++row) {
    const uint8_t* grey = GreyRow(image, stride, row);
    // The destination uses the same row numbers as the grey image, so dest must hold at least
    // bottom + 1 rows.
    uint8_t* packed = dest + static_cast<ptrdiff_t>(row) * destBytesPerRow;
    size_t x = static_cast<size_t>(left);
    while (x < end) {
      // A run of whole bytes starts only at a multiple of 8 with at least 8 region pixels left;
      // every such byte is packed in one PackRow call.
      if (x % 8 == 0 && x + 8 <= end) {
        const size_t whole = (end - x) / 8 * 8;
        pixtool1::PackRow(grey + x, whole, packed + x / 8, threshold);
        x += whole;
      } else {
        // a byte shared with pixels outside the region
        const size_t byteEnd = std::min(end, (x / 8 + 1) * 8);
        pixtool1::MergeBits(grey, x, byteEnd, packed, threshold);
        x = byteEnd;
      }
    }
  }
  return 1;
}
