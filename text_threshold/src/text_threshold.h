// The threshold statistics of the text threshold library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvel::textbin {

// A grey image, one byte per pixel, rows of `stride` bytes.
struct GreyImage {
  std::span<const uint8_t> pixels;
  size_t stride = 0;
};

// Rows rowStart .. rowEnd - 1 and columns colStart .. colEnd - 1; an empty range (end <= start)
// has no samples. Coordinates are 16-bit (0 .. 32767).
struct SampleWindow {
  int32_t rowStart = 0;
  int32_t rowEnd = 0;
  int32_t colStart = 0;
  int32_t colEnd = 0;
};

// The black/white threshold of a text image, from every second row and column of the window:
// pixels darker than the result are text. The image must hold the window's samples (rows up to
// rowEnd - 1, columns up to colEnd - 1). Vectorised where the processor allows.
uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept;

// The same, one sample at a time, exactly as the rules read: the reference the vectorised form
// must match bit for bit.
uint8_t TextThresholdReference(const GreyImage& image, const SampleWindow& window) noexcept;

}  // namespace orvel::textbin
