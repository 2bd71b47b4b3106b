#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "alignit.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"
#include "orvel/postprocess/page_finishing.h"

namespace orvel::postprocess {

using imaging::BmpFile;
using imaging::BmpFlavour;

bool createPageFile(const std::string& path, std::int32_t bitsPerPixel, std::int32_t dpi,
                    std::int32_t width, std::int32_t height, bool fill) {
  BmpFile file(BmpFlavour::DataSource);
  return file.Create(path, static_cast<std::uint32_t>(bitsPerPixel), dpi, width, height, fill);
}

bool PageFile::create(const std::string& path, std::int32_t bitsPerPixel, std::int32_t dpi,
                      std::int32_t width, std::int32_t height, bool fill) {
  rows_ = 0;
  return file_.Create(path, static_cast<std::uint32_t>(bitsPerPixel), dpi, width, height, fill);
}

bool PageFile::append(std::span<const std::uint8_t> lines) {
  const std::size_t line = file_.pixelRowBytes();
  if (!file_.isOpen() || line == 0 || lines.size() % line != 0) return false;
  const auto count = static_cast<std::int32_t>(lines.size() / line);
  if (count > file_.height() - rows_) return false;
  const std::size_t stride = file_.GetStride();
  // Lines arrive packed (red, green, blue); rows are stored padded (blue, green, red).
  scratch_.assign(stride * static_cast<std::size_t>(count), 0);
  for (std::int32_t r = 0; r < count; ++r) {
    std::uint8_t* dst = scratch_.data() + static_cast<std::size_t>(r) * stride;
    std::memcpy(dst, lines.data() + static_cast<std::size_t>(r) * line, line);
    if (file_.bitsPerPixel() == 24)
      for (std::size_t x = 0; x + 2 < line; x += 3) std::swap(dst[x], dst[x + 2]);
  }
  if (file_.WriteRows(rows_, count, scratch_) != static_cast<std::uint32_t>(count)) return false;
  rows_ += count;
  return true;
}

bool straightenFile(const std::string& source, const std::string& destination) {
  BmpFile in(BmpFlavour::DataSource);
  if (!in.Open(source)) return false;
  const std::int32_t height = in.height();
  const std::size_t size = static_cast<std::size_t>(in.GetStride()) * height;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  BmpFile out(BmpFlavour::DataSource);
  if (!out.Create(destination, in.bitsPerPixel(),
                  imaging::PixelsPerMetreToDpiRounded(in.xPixelsPerMetre()), in.width(), height,
                  false))
    return false;
  in.ReadRows(0, height, buffer);
  // Rows a card shorter than the page never reached are still all zero bytes (a scanned line
  // never is: the paper path reads a little above black). Left in, their black, darker than the
  // paper path, would be taken for the background and the card's own edges for part of it, and
  // a turned card would stay turned; so only the rows the card passed are straightened.
  const std::size_t stride = in.GetStride();
  std::int32_t scanned = height;
  while (scanned > 1) {
    const auto row = std::span(buffer).subspan((scanned - 1) * stride, in.pixelRowBytes());
    if (std::any_of(row.begin(), row.end(), [](std::uint8_t b) { return b != 0; })) break;
    --scanned;
  }
  float angle = 0.0f;
  // Whether the image needed straightening does not matter here: the buffer is the result.
  DetectAndDeSkewImage_InPlace(buffer.data(), scanned, in.width(), in.bitsPerPixel(),
                               in.GetStride(), &angle);
  return out.WriteRows(0, height, buffer) == static_cast<std::uint32_t>(height);
}

FinishResult finishPage(const std::string& page, const std::string& work, const PageSteps& steps) {
  // Straightening comes first: the margin finder reads a tilted card's corners as part of the
  // background and would cut them off; a straightened card is then cropped to its own edges.
  // A straight card comes out the same either way.
  if (steps.straighten) {
    if (!straightenFile(page, work) || !replaceFile(work, page))
      return FinishResult::StraightenFailed;
  }
  if (steps.crop) {
    imaging::MarginRect margin;
    if (!imaging::FindBMPMargin(page, margin)) return FinishResult::MarginFailed;
    if (!imaging::CropImageFile(page, work, margin.left, margin.top, margin.right, margin.bottom) ||
        !replaceFile(work, page))
      return FinishResult::CropFailed;
  }
  if (steps.blackAndWhite) {
    if (!imaging::Gray2LineartFile(page, work) || !replaceFile(work, page))
      return FinishResult::LineartFailed;
  }
  return FinishResult::Done;
}

}  // namespace orvel::postprocess
