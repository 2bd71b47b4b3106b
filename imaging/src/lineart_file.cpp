/*
 * Converts an 8-bit grey BMP into a 1-bit BMP by thresholding, one block of rows at a time.
 * Gray2LineartFile sizes a grey buffer and a packed buffer to hold one block each. It then reads
 * each block, packs it with PackLineartRows and writes the packed rows at the same row index.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"
#include "pixel_kernels.h"

namespace orvel::imaging {

namespace {
constexpr std::size_t kLineartBlockBytes = 2097152;
constexpr std::uint8_t kLineartThreshold = 128;
}  // namespace

void PackLineartRows(std::span<const std::uint8_t> grey, std::span<std::uint8_t> packed,
                     std::uint32_t width, std::uint32_t rowCount, std::uint8_t threshold) {
  const std::size_t greyStride = RowBytes(8, width);
  const std::size_t packedStride = RowBytes(1, width);
  if (greyStride == 0 || packedStride == 0) return;
  // The row count is capped by both buffers, so a short span never overruns either one.
  const std::size_t rows =
      std::min({std::size_t{rowCount}, grey.size() / greyStride, packed.size() / packedStride});
  std::array<std::uint8_t, 8> levels;
  levels.fill(threshold);
  // For width 10, used is 2 bytes. The rest of each packed row up to its stride is zeroed below.
  const std::size_t used = (std::size_t{width} + 7) / 8;
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint8_t* out = packed.data() + i * packedStride;
    // With pixelAbove false, a bit is set where grey < threshold. At 128, a level of 127 becomes a
    // set bit and 128 a clear one.
    detail::packBits(grey.data() + i * greyStride, out, width, levels, false);
    std::memset(out + used, 0, packedStride - used);
  }
}

bool Gray2LineartFile(const std::string& sourceName, const std::string& destinationName) {
  BmpFile source(BmpFlavour::DataSource);
  if (!source.Open(sourceName)) return false;
  if (source.bitsPerPixel() != 8) return false;
  const std::int32_t width = source.width();
  const std::int32_t height = source.height();
  // A page smaller than a block gets buffers of its own size.
  const auto linesPerBlock = static_cast<std::int32_t>(std::min<std::size_t>(
      kLineartBlockBytes / source.GetStride(), static_cast<std::size_t>(height)));
  std::vector<std::uint8_t> greyBlock;
  std::vector<std::uint8_t> packedBlock;
  try {
    greyBlock.resize(static_cast<std::size_t>(linesPerBlock) * source.GetStride());
    packedBlock.resize(static_cast<std::size_t>(linesPerBlock) *
                       RowBytes(1, static_cast<std::uint32_t>(width)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  BmpFile destination(BmpFlavour::DataSource);
  if (!destination.Create(destinationName, 1, PixelsPerMetreToDpi(source.xPixelsPerMetre()), width,
                          height)) {
    return false;
  }
  for (std::int32_t row = 0; row < height; row += linesPerBlock) {
    // The last block can be shorter. For height 1000 and 300 lines per block, the blocks hold 300,
    // 300, 300 and 100 rows.
    const std::int32_t n = std::min(linesPerBlock, height - row);
    source.ReadRows(row, n, greyBlock);
    PackLineartRows(greyBlock, packedBlock, static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(n), kLineartThreshold);
    destination.WriteRows(row, n, packedBlock);
  }
  return true;
}

}  // namespace orvel::imaging
