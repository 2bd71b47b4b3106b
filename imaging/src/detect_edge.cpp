#include <algorithm>
#include <array>
#include <bit>

#include "orvel/imaging/line_ops.h"

namespace orvel::imaging {

namespace {

// True when one level from `threshold` up occurs in more than `minCount` of the samples
// line[0], line[step], line[2 * step], ... (`samples` of them).
bool channelQualifies(const std::uint8_t* line, std::size_t samples, std::size_t step,
                      std::uint8_t threshold, std::size_t minCount) {
  std::array<std::uint32_t, 256> histogram{};
  for (std::size_t i = 0; i < samples; ++i) ++histogram[line[i * step]];
  for (unsigned level = threshold; level < 256; ++level) {
    if (histogram[level] > minCount) return true;
  }
  return false;
}

}  // namespace

std::uint16_t DetectEdge(std::span<const std::uint8_t> block, std::uint16_t width,
                         std::uint16_t lineCount, std::uint32_t bitsPerPixel,
                         std::uint8_t threshold1, std::uint8_t threshold2, std::uint8_t threshold3,
                         bool fromTop) {
  if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return 0;
  const std::size_t stride = std::size_t{bitsPerPixel} * width / 8;
  const std::size_t minCount = std::max<std::size_t>(5, width / 100);
  // Whole lines only; a one-bit line reads ceil(width / 8) bytes, which for a width that is not
  // a multiple of 8 reaches into the next line, so the last line must have that byte as well.
  const std::size_t lineBytes = bitsPerPixel == 1 ? (std::size_t{width} + 7) / 8 : stride;
  std::size_t lines = lineCount;
  if (lineBytes == 0) return 0;
  while (lines > 0 && (lines - 1) * stride + lineBytes > block.size()) --lines;
  if (lines == 0) return 0;
  const std::uint8_t* data = block.data();

  if (bitsPerPixel != 24) {
    auto qualifies = [&](std::size_t i) {
      const std::uint8_t* line = data + i * stride;
      if (bitsPerPixel == 8) return channelQualifies(line, width, 1, threshold2, minCount);
      std::size_t set = 0;
      for (std::size_t b = 0; b < lineBytes; ++b) set += std::popcount(line[b]);
      return set > minCount;
    };
    if (!fromTop) {
      for (std::size_t i = lines; i-- > 0;) {
        if (qualifies(i)) return static_cast<std::uint16_t>(i + 1);
      }
    } else {
      for (std::size_t i = 0; i < lines; ++i) {
        if (qualifies(i)) return static_cast<std::uint16_t>(lineCount - i);
      }
    }
    return 0;
  }

  const std::uint8_t thresholds[3] = {threshold1, threshold2, threshold3};
  auto channel = [&](std::size_t i, int c) {
    return channelQualifies(data + i * stride + c, width, 3, thresholds[c], minCount);
  };
  if (!fromTop) {
    for (std::size_t i = 0; i < lines; ++i) {
      if (channel(i, 0) || channel(i, 1) || channel(i, 2)) {
        return static_cast<std::uint16_t>(lineCount - i);
      }
    }
    return 0;
  }
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t noted[3] = {kNone, kNone, kNone};
  for (std::size_t i = lines; i-- > 0;) {
    for (int c = 0; c < 3; ++c) {
      if (noted[c] == kNone && channel(i, c)) noted[c] = i;
    }
    if (noted[0] != kNone && noted[1] != kNone && noted[2] != kNone) {
      return static_cast<std::uint16_t>(std::min({noted[0], noted[1], noted[2]}) + 1);
    }
  }
  return 0;
}

}  // namespace orvel::imaging
