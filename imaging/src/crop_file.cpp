#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"

namespace orvel::imaging {

namespace {
constexpr std::size_t kCropBlockBytes = 1048576;
}  // namespace

bool CropImageFile(const std::string& sourceName, const std::string& destinationName,
                   std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  BmpFile source(BmpFlavour::DataSource);
  if (!source.Open(sourceName)) return false;
  const std::uint16_t bits = source.bitsPerPixel();
  if (bits != 8 && bits != 24) return false;
  if (left < 0 || top < 0 || right <= left || bottom <= top || right > source.width() ||
      bottom > source.height()) {
    return false;
  }
  const std::size_t sourceStride = source.GetStride();
  // A page smaller than a block gets a buffer of its own size.
  const std::size_t linesPerBlock =
      std::min<std::size_t>(kCropBlockBytes / sourceStride, static_cast<std::size_t>(bottom - top));
  // Source rows in, destination rows out; the destination stride is never wider than the
  // source's, so a block of either fits in the same size.
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> cropped;
  try {
    block.resize(linesPerBlock * sourceStride);
    cropped.resize(linesPerBlock * sourceStride);
  } catch (const std::bad_alloc&) {
    return false;
  }

  BmpFile destination(BmpFlavour::DataSource);
  if (!destination.Create(destinationName, bits, PixelsPerMetreToDpi(source.xPixelsPerMetre()),
                          right - left, bottom - top)) {
    return false;
  }
  const std::size_t destinationStride = destination.GetStride();
  const std::size_t offset = static_cast<std::size_t>(left) * (bits / 8);
  // A rectangle reaching the source's right edge can need more destination bytes than the
  // source row has left; those are written as zeros instead of reading past the row.
  const std::size_t available = std::min(destinationStride, sourceStride - offset);

  const std::int32_t rows = bottom - top;
  for (std::int32_t done = 0; done < rows;) {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(linesPerBlock, rows - done));
    source.ReadRows(top + done, n, block);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
      std::uint8_t* to = cropped.data() + k * destinationStride;
      std::memcpy(to, block.data() + k * sourceStride + offset, available);
      std::memset(to + available, 0, destinationStride - available);
    }
    destination.WriteRows(done, n,
                          {cropped.data(), static_cast<std::size_t>(n) * destinationStride});
    done += n;
  }
  return true;
}

}  // namespace orvel::imaging
