/*
 * Streams image lines through bilinear scaling, colour-to-grey conversion, and packing of grey
 * lines into one-bit lineart or ordered-dither halftone. ScaleLines is called block by block: it
 * counts source lines consumed and output lines produced, and keeps in carry_ the source lines the
 * next output still needs. It also caches per-column source offsets through buildColumns, and
 * scaleLine does the per-line interpolation. A call with null data resets that state, and a change
 * of stride, pixel size or vertical scale restarts the count. GrayToHalftone and GrayToLineart
 * share packInPlace, each with its own work buffer kept between calls, and Release frees all of
 * it.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "orvel/imaging/line_ops.h"
#include "pixel_kernels.h"

namespace orvel::imaging {

namespace {

// Ordered-dither matrix; rows 4 to 7 repeat rows 0 to 3 shifted by four columns.
// clang-format off
constexpr std::uint8_t kDither[8][8] = {
    {127,  46, 154,  26, 134,  53, 161,  19},
    { 73, 208, 100, 188,  80, 215, 120, 181},
    {167,  32, 140,  66, 174,  39, 147,  59},
    {113, 194,  86, 228, 120, 201,  93, 221},
    {134,  53, 161,  19, 127,  46, 154,  26},
    { 80, 215, 120, 181,  73, 208, 100, 188},
    {174,  39, 147,  59, 167,  32, 140,  66},
    {120, 201,  93, 221, 113, 194,  86, 228},
};
// clang-format on

// Output lines reached once the source has brought `sourceLines` lines. Upscaling holds back
// the last two source lines, as a single call over a whole image always did.
std::uint64_t outputLinesFor(std::uint64_t sourceLines, double yScale) {
  // Downscaling gives floor(sourceLines * yScale); upscaling gives floor((sourceLines - 2) *
  // yScale), so yScale 2 with 10 lines reaches 16 output lines.
  if (yScale <= 1.0) return static_cast<std::uint64_t>(static_cast<double>(sourceLines) * yScale);
  const double reach = (static_cast<double>(sourceLines) - 2.0) * yScale;
  return reach > 0.0 ? static_cast<std::uint64_t>(reach) : 0;
}

// Source line of output line `outputLine`: trunc(outputLine / yScale).
std::uint64_t sourceLineOf(std::uint64_t outputLine, double yScale) {
  return static_cast<std::uint64_t>(static_cast<double>(outputLine) / yScale);
}

}  // namespace

bool LineProcessor::buildColumns(std::uint32_t sourceWidth, std::uint32_t destinationWidth,
                                 double xScale, std::uint32_t pixelBytes) {
  // The table is rebuilt only when the width, scale or pixel size changes.
  if (columns_.size() == destinationWidth && columnsSourceWidth_ == sourceWidth &&
      columnsXScale_ == xScale && columnsPixelBytes_ == pixelBytes) {
    return true;
  }
  try {
    columns_.resize(destinationWidth);
  } catch (const std::bad_alloc&) {
    // On failure the cache is emptied and columnsSourceWidth_ zeroed, so a later call cannot
    // mistake it for a valid table.
    columns_.clear();
    columnsSourceWidth_ = 0;
    return false;
  }
  const double lastColumn = static_cast<double>(sourceWidth - 1);
  columnsWhole_ = true;
  for (std::uint32_t x = 0; x < destinationWidth; ++x) {
    // Positions past the last source column are clamped to it, so the right edge repeats.
    const double sx = std::min(static_cast<double>(x) / xScale, lastColumn);
    const auto ix = static_cast<std::uint32_t>(sx);
    Column& c = columns_[x];
    // Example with xScale 2 and 3-byte pixels: x = 3 gives sx 1.5, so left is byte 3, right is
    // byte 6 and fx is 0.5.
    c.fx = sx - static_cast<double>(ix);
    c.left = ix * pixelBytes;
    // The last source column has no right neighbour and is paired with itself.
    c.right = ix + 1 < sourceWidth ? c.left + pixelBytes : c.left;
    // Stays true only when every column lands exactly on a source pixel; xScale 0.5, for example,
    // gives sx = 2x.
    columnsWhole_ = columnsWhole_ && c.fx == 0.0;
  }
  columnsSourceWidth_ = sourceWidth;
  columnsXScale_ = xScale;
  columnsPixelBytes_ = pixelBytes;
  return true;
}

// One output line from source lines `top` and `bottom` at vertical weight fy. The general form
// is trunc((1-fx)(1-fy)*TL + (1-fx)*fy*BL + fx*(1-fy)*TR + fx*fy*BR), summed left to right in
// double precision. With fy == 0 the bottom terms are exact zeros and the sum reduces exactly to
// (1-fx)*TL + fx*TR; with fx == 0 as well it is TL itself, so those cases skip the arithmetic
// without changing a result.
void LineProcessor::scaleLine(const std::uint8_t* top, const std::uint8_t* bottom, double fy,
                              std::uint8_t* out) const {
  const std::uint32_t p = columnsPixelBytes_;
  const std::size_t width = columns_.size();
  if (fy == 0.0 && columnsWhole_) {
    if (p == 1) {
      for (std::size_t x = 0; x < width; ++x) out[x] = top[columns_[x].left];
    } else if (p == 3) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* s = top + columns_[x].left;
        out[3 * x] = s[0];
        out[3 * x + 1] = s[1];
        out[3 * x + 2] = s[2];
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) std::memcpy(out + x * p, top + columns_[x].left, p);
    }
    return;
  }
  if (fy == 0.0) {
    for (std::size_t x = 0; x < width; ++x) {
      const Column& c = columns_[x];
      const double wl = 1.0 - c.fx;
      for (std::uint32_t b = 0; b < p; ++b) {
        const double v = wl * top[c.left + b] + c.fx * top[c.right + b];
        // The conversion truncates, as in the general form.
        out[x * p + b] = static_cast<std::uint8_t>(static_cast<int>(v));
      }
    }
    return;
  }
  const double gy = 1.0 - fy;
  for (std::size_t x = 0; x < width; ++x) {
    const Column& c = columns_[x];
    const double gx = 1.0 - c.fx;
    const double wTL = gx * gy;
    const double wBL = gx * fy;
    const double wTR = c.fx * gy;
    const double wBR = c.fx * fy;
    for (std::uint32_t b = 0; b < p; ++b) {
      const double v = wTL * top[c.left + b] + wBL * bottom[c.left + b] + wTR * top[c.right + b] +
                       wBR * bottom[c.right + b];
      out[x * p + b] = static_cast<std::uint8_t>(static_cast<int>(v));
    }
  }
}

std::uint32_t LineProcessor::ScaleLines(std::span<const std::uint8_t> source,
                                        std::uint32_t sourceWidth, std::uint32_t lineCount,
                                        std::span<std::uint8_t> destination,
                                        std::uint32_t destinationWidth, double xScale,
                                        double yScale, std::uint32_t bitsPerPixel) {
  // Null data resets the stream and frees the carry and column storage, which is how Release
  // starts over.
  if (source.data() == nullptr) {
    std::vector<std::uint8_t>().swap(carry_);
    carryLines_ = 0;
    sourceLinesConsumed_ = outputLinesProduced_ = 0;
    std::vector<Column>().swap(columns_);
    columnsSourceWidth_ = 0;
    return 0;
  }
  if (!(xScale > 0.0) || !(yScale > 0.0) || !std::isfinite(xScale) || !std::isfinite(yScale) ||
      sourceWidth == 0) {
    return 0;
  }
  // Depths below 8 bits are handled as one byte per pixel.
  const std::uint32_t p = bitsPerPixel / 8 != 0 ? bitsPerPixel / 8 : 1;
  const std::size_t sourceStride = std::size_t{sourceWidth} * p;
  const std::size_t destinationStride = std::size_t{destinationWidth} * p;
  // Only whole source lines within the span count.
  lineCount =
      static_cast<std::uint32_t>(std::min<std::size_t>(lineCount, source.size() / sourceStride));

  // Carried lines only make sense with the geometry they were recorded in.
  if (sourceStride != carryStride_ || p != carryPixelBytes_ || yScale != carryYScale_) {
    carryLines_ = 0;
    sourceLinesConsumed_ = outputLinesProduced_ = 0;
    carryStride_ = sourceStride;
    carryPixelBytes_ = p;
    carryYScale_ = yScale;
  }
  if (!buildColumns(sourceWidth, destinationWidth, xScale, p)) return 0;

  const std::uint64_t S = sourceLinesConsumed_;
  const std::uint64_t D = outputLinesProduced_;
  // c0 is the source line of the next output line; combined line j stands for source line c0 + j.
  const std::uint64_t c0 = sourceLineOf(D, yScale);
  const std::size_t carried = carryLines_;  // source lines c0 .. S - 1
  const std::size_t total = carried + lineCount;
  auto combined = [&](std::size_t j) {
    return j < carried ? carry_.data() + j * sourceStride
                       : source.data() + (j - carried) * sourceStride;
  };

  // max keeps reach from falling below D, so n cannot go negative; with no lines at all n is 0.
  const std::uint64_t reach = std::max(outputLinesFor(S + lineCount, yScale), D);
  std::uint64_t n = total == 0 ? 0 : reach - D;
  // Output is also capped by the destination's capacity; lines left over are produced on a later
  // call, since D advances only by n and the lines they need are kept.
  if (destinationStride > 0) n = std::min<std::uint64_t>(n, destination.size() / destinationStride);

  // Lines the next call needs: from the source line of the next output line on.
  const std::uint64_t nextFirst = sourceLineOf(D + n, yScale);
  const std::size_t keep = static_cast<std::size_t>(
      std::min<std::uint64_t>(total, S + lineCount - std::min(nextFirst, S + lineCount)));
  try {
    // The carried lines are copied into the new storage because the scaling loop still reads them
    // from carry_.
    if (carry_.size() < keep * sourceStride) {
      std::vector<std::uint8_t> grown(keep * sourceStride);
      if (carried > 0) std::memcpy(grown.data(), carry_.data(), carried * sourceStride);
      carry_.swap(grown);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }

  for (std::uint64_t k = 0; k < n; ++k) {
    const double sy = static_cast<double>(D + k) / yScale - static_cast<double>(c0);
    auto iy = static_cast<std::size_t>(sy);
    double fy = sy - static_cast<double>(iy);
    // Clamped so a rounding excess never indexes past the last combined line.
    iy = std::min(iy, total - 1);
    std::size_t below = iy + 1;
    if (below > total - 1) {
      below = total - 1;
      fy = 0.0;  // no line below within reach: the top line alone
    }
    scaleLine(combined(iy), combined(below), fy, destination.data() + k * destinationStride);
  }

  // The carry store receives the last `keep` combined lines, oldest first.
  if (keep > 0) {
    // Keeping more lines than have just arrived means the tail of the old carry stays: it is moved
    // down with memmove because source and target overlap, and the new lines follow it. This comes
    // after the scaling loop, which reads the old carry contents.
    if (keep > lineCount) {
      const std::size_t fromCarry = keep - lineCount;
      std::memmove(carry_.data(), carry_.data() + (carried - fromCarry) * sourceStride,
                   fromCarry * sourceStride);
      std::memcpy(carry_.data() + fromCarry * sourceStride, source.data(),
                  std::size_t{lineCount} * sourceStride);
    } else {
      std::memcpy(carry_.data(), source.data() + (lineCount - keep) * sourceStride,
                  keep * sourceStride);
    }
  }
  carryLines_ = keep;
  // The counters hold the stream position for the next call.
  sourceLinesConsumed_ = S + lineCount;
  outputLinesProduced_ = D + n;
  return static_cast<std::uint32_t>(n);
}

void LineProcessor::ColorToGray(std::span<std::uint8_t> block, std::uint32_t width,
                                std::uint32_t lineCount, std::uint32_t bitsPerPixel) {
  if (block.data() == nullptr || width == 0) return;
  // Any depth other than 48 is handled as 24-bit colour.
  const bool wide = bitsPerPixel == 48;
  const std::size_t inStride = std::size_t{width} * (wide ? 6 : 3);
  const std::size_t lines = std::min<std::size_t>(lineCount, block.size() / inStride);
  std::uint8_t* data = block.data();
  // Grey line i lands at or before input line i, and each step reads its input before it
  // writes, so the forward pass never overwrites input it still needs.
  if (!wide) {
    for (std::size_t i = 0; i < lines; ++i) {
      detail::colorToGray24(data + i * inStride, data + i * width, width);
    }
    return;
  }
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint8_t* in = data + i * inStride;
    std::uint8_t* out = data + i * width * 2;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint16_t s[3];
      std::memcpy(s, in + 6 * x, 6);
      // 48-bit pixels are three 16-bit samples in native byte order, averaged with truncation.
      const auto grey = static_cast<std::uint16_t>((std::uint32_t{s[0]} + s[1] + s[2]) / 3);
      std::memcpy(out + 2 * x, &grey, 2);
    }
  }
}

void LineProcessor::packInPlace(std::span<std::uint8_t> block, std::uint32_t bytesPerLine,
                                std::uint16_t width, std::uint16_t lineCount,
                                std::uint32_t lineOffset, bool halftone, std::uint8_t threshold,
                                std::vector<std::uint8_t>& work) {
  // A zero packed length would divide by zero below.
  if (bytesPerLine == 0) return;
  // Lines are limited both by the packed size and by the grey lines, which lie width bytes apart.
  std::size_t lines = std::min<std::size_t>(lineCount, block.size() / bytesPerLine);
  if (width > 0) lines = std::min<std::size_t>(lines, block.size() / width);
  // Pixels past the packed line's length have nowhere to go.
  const std::size_t pixels = std::min<std::size_t>(width, std::size_t{bytesPerLine} * 8);
  const std::size_t packedBytes = lines * bytesPerLine;
  try {
    // The work buffer only grows and is kept for later calls; if allocation fails, the block is
    // left unchanged.
    if (work.size() < packedBytes) work.resize(packedBytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::array<std::uint8_t, 8> pattern;
  // Lineart compares every pixel with the same threshold.
  pattern.fill(threshold);
  for (std::size_t i = 0; i < lines; ++i) {
    std::uint8_t* out = work.data() + i * bytesPerLine;
    std::memset(out, 0, bytesPerLine);
    if (halftone) {
      // Halftone uses dither row (lineOffset + i) mod 8, so passing each block's first line number
      // keeps the pattern continuous across blocks.
      std::memcpy(pattern.data(), kDither[(lineOffset + i) % 8], 8);
    }
    detail::packBits(block.data() + i * width, out, pixels, pattern, !halftone);
  }
  // The packed lines replace the start of the block, and the bytes after them keep their grey
  // data.
  if (packedBytes > 0) std::memcpy(block.data(), work.data(), packedBytes);
}

void LineProcessor::GrayToHalftone(std::span<std::uint8_t> block, std::uint32_t bytesPerLine,
                                   std::uint32_t lineOffset, std::uint16_t width,
                                   std::uint16_t lineCount) {
  if (block.data() == nullptr) {
    // Null data frees the work buffer.
    std::vector<std::uint8_t>().swap(halftoneWork_);
    return;
  }
  // The threshold of 0 goes unused, since each dither row replaces the pattern.
  packInPlace(block, bytesPerLine, width, lineCount, lineOffset, true, 0, halftoneWork_);
}

void LineProcessor::GrayToLineart(std::span<std::uint8_t> block, std::uint32_t bytesPerLine,
                                  std::uint8_t threshold, std::uint16_t width,
                                  std::uint16_t lineCount) {
  if (block.data() == nullptr) {
    std::vector<std::uint8_t>().swap(lineartWork_);
    return;
  }
  packInPlace(block, bytesPerLine, width, lineCount, 0, false, threshold, lineartWork_);
}

void LineProcessor::Release() {
  // Empty spans take each call's reset path; for ColorToGray that is simply an early return.
  ScaleLines({}, 0, 0, {}, 0, 0.0, 0.0, 0);
  GrayToLineart({}, 0, 0, 0, 0);
  GrayToHalftone({}, 0, 0, 0, 0);
  ColorToGray({}, 0, 0, 0);
}

}  // namespace orvel::imaging
