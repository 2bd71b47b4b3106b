// Line operations of the device pipeline: leading-edge detection, streaming bilinear scaling,
// colour to grey, ordered-dither halftone, threshold to one bit, and the tone-curve builder.
//
// A line block is `lineCount` consecutive lines of `width` pixels with no row padding: grey is
// 1 byte per pixel, colour 3 bytes per pixel in the scanner's channel order (never reordered
// here), 48-bit colour three 16-bit native-endian samples (ColorToGray only). A packed one-bit
// line is `bytesPerLine` bytes chosen by the caller; pixel x is bit 7 - (x mod 8) of byte
// x div 8, and bits and bytes past `width` are 0.
//
// Buffers are the caller's spans and are never kept. Every operation clips the line count to
// the whole lines its span holds (input and, for in-place operations, output), so no call reads
// or writes outside the span.
//
// The operations that keep working memory between the blocks of one scan are members of
// LineProcessor, one object per scan (or per page), used by one thread at a time. The device
// library's stop-scan step releases them in its own order (ScaleLines, GrayToLineart,
// GrayToHalftone, its shading, ColorToGray) by calling each with an empty span; Release() does
// all four. DetectEdge and CreateGammaTable keep nothing and are free functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel::imaging {

// Where the card starts in a block; the scanner's background is darker than the card.
// A line qualifies in a channel when one level at or above the channel's threshold occurs in
// more than minCount = max(5, width div 100) of the line's samples (levels are not added
// together). Grey lines use threshold2; colour bytes 0, 1, 2 use threshold1, 2, 3; a one-bit
// line qualifies with more than minCount set bits in its first ceil(width / 8) bytes. Line
// stride is bitsPerPixel * width div 8.
//   1 and 8 bits, fromTop false: search upward from the last line; result = index + 1.
//   1 and 8 bits, fromTop true:  search downward from the first line; result = lineCount - index.
//   24 bits, fromTop false: search downward for a line where any channel qualifies;
//                           result = lineCount - index.
//   24 bits, fromTop true:  search upward; each channel notes its first qualifying line from the
//                           bottom; once all three have one, result = smallest of them + 1.
// 0 when nothing qualifies, for other depths, and for a search that ends before all three
// channels noted a line. The pipeline keeps the last `result` lines of the block.
std::uint16_t DetectEdge(std::span<const std::uint8_t> block, std::uint16_t width,
                         std::uint16_t lineCount, std::uint32_t bitsPerPixel,
                         std::uint8_t threshold1, std::uint8_t threshold2, std::uint8_t threshold3,
                         bool fromTop);

// Builds a 256-entry tone table (index = input level) from brightness, contrast, highlight,
// shadow and gamma * 100 (0 means 1.0), in the argument order of the device export. Contrast
// stretches the range between shadow and highlight, a negative contrast lifts the dark end and
// lowers the light end; brightness then shifts and clamps; gamma applies level^(1/gamma).
// (0, 0, 255, 0, 100) gives the identity.
void CreateGammaTable(std::span<std::uint8_t, 256> table, std::int16_t brightness,
                      std::int16_t contrast, std::uint16_t highlight, std::uint16_t shadow,
                      std::uint16_t gamma);

class LineProcessor {
 public:
  LineProcessor() = default;
  LineProcessor(const LineProcessor&) = delete;
  LineProcessor& operator=(const LineProcessor&) = delete;
  LineProcessor(LineProcessor&&) noexcept = default;
  LineProcessor& operator=(LineProcessor&&) noexcept = default;

  // Bilinear scaling from sourceWidth to destinationWidth pixels per line, streaming across the
  // blocks of a scan: the last source lines that the next block's output still needs are kept
  // in a carry store, so the output does not depend on how the image is cut into blocks.
  // xScale and yScale are output / input ratios; bitsPerPixel / 8 bytes per pixel (1 when 0),
  // each byte interpolated on its own in double precision and truncated. Output line j maps to
  // source position j / yScale; with yScale <= 1 a block ending at source line T brings the
  // output to trunc(T * yScale) lines, with yScale > 1 to trunc((T - 2) * yScale) lines.
  // Returns the number of lines written to `destination` (destinationWidth * pixel bytes each);
  // lines that do not fit in it come out of the next call. 0 for scales that are not positive
  // and finite or when memory runs out. An empty `source` releases the carry store and the
  // next call starts a new image; so does a call with another source width, pixel size or
  // yScale than the previous one.
  std::uint32_t ScaleLines(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
                           std::uint32_t lineCount, std::span<std::uint8_t> destination,
                           std::uint32_t destinationWidth, double xScale, double yScale,
                           std::uint32_t bitsPerPixel);

  // In place: grey = (b0 + b1 + b2) div 3 per pixel, grey line i written at i * width from the
  // block's start. bitsPerPixel 48 works on 16-bit samples (grey lines 2 * width bytes); every
  // other depth is taken as 24. An empty block is the release call.
  void ColorToGray(std::span<std::uint8_t> block, std::uint32_t width, std::uint32_t lineCount,
                   std::uint32_t bitsPerPixel);

  // In place ordered dither: pixel x of line i sets its bit when it is darker than (strictly
  // below) M[(lineOffset + i) mod 8][x mod 8]; lineOffset is the number of lines of this scan
  // already delivered, so the pattern continues across blocks. Packed lines of bytesPerLine
  // bytes replace the start of the block. An empty block is the release call.
  void GrayToHalftone(std::span<std::uint8_t> block, std::uint32_t bytesPerLine,
                      std::uint32_t lineOffset, std::uint16_t width, std::uint16_t lineCount);

  // In place threshold: a bit is set when the pixel is brighter than (strictly above)
  // `threshold`. Packed lines of bytesPerLine bytes replace the start of the block. An empty
  // block is the release call.
  void GrayToLineart(std::span<std::uint8_t> block, std::uint32_t bytesPerLine,
                     std::uint8_t threshold, std::uint16_t width, std::uint16_t lineCount);

  // Releases the working memory of all four operations.
  void Release();

 private:
  struct Column {
    std::uint32_t left;   // byte offset of the left source pixel
    std::uint32_t right;  // byte offset of the right source pixel (= left at the last column)
    double fx;            // weight of the right pixel
  };
  bool buildColumns(std::uint32_t sourceWidth, std::uint32_t destinationWidth, double xScale,
                    std::uint32_t pixelBytes);
  void scaleLine(const std::uint8_t* top, const std::uint8_t* bottom, double fy,
                 std::uint8_t* out) const;
  void packInPlace(std::span<std::uint8_t> block, std::uint32_t bytesPerLine, std::uint16_t width,
                   std::uint16_t lineCount, std::uint32_t lineOffset, bool halftone,
                   std::uint8_t threshold, std::vector<std::uint8_t>& work);

  // ScaleLines streaming state: source lines consumed, output lines produced, and the source
  // lines (of the recorded geometry) the next call still needs.
  std::uint64_t sourceLinesConsumed_ = 0;
  std::uint64_t outputLinesProduced_ = 0;
  std::vector<std::uint8_t> carry_;
  std::size_t carryLines_ = 0;
  std::size_t carryStride_ = 0;
  std::uint32_t carryPixelBytes_ = 0;
  double carryYScale_ = 0.0;

  // Per output column positions and weights, kept while the geometry stays the same.
  std::vector<Column> columns_;
  std::uint32_t columnsSourceWidth_ = 0;
  std::uint32_t columnsPixelBytes_ = 0;
  double columnsXScale_ = 0.0;
  bool columnsWhole_ = false;  // every fx is 0: output pixels are copies of source pixels

  // Packed output of the one-bit conversions before it is copied over the block.
  std::vector<std::uint8_t> lineartWork_;
  std::vector<std::uint8_t> halftoneWork_;
};

}  // namespace orvel::imaging
