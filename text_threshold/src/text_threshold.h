// The threshold statistics of the text threshold library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvel::textbin {

class SequentialFloatSum;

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

// What the two passes over a window's samples find: the float sum and minimum of all samples,
// then the float sums and counts of the light and the dark ones, and the threshold they give.
struct TextStatistics {
  float sum = 0;
  uint8_t minimum = 255;
  float lightSum = 0;
  uint64_t lightCount = 0;
  float darkSum = 0;
  uint64_t darkCount = 0;
  uint8_t threshold = 0;
  bool operator==(const TextStatistics&) const = default;
};

// The black/white threshold of a text image, from every second row and column of the window:
// pixels darker than the result are text. The image must hold the window's samples (rows up to
// rowEnd - 1, columns up to colEnd - 1). Vectorised with the widest instructions available.
uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept;

// The same, one sample at a time, exactly as the rules read: the reference every vectorised
// form must match bit for bit, in every statistic.
TextStatistics MeasureTextReference(const GreyImage& image, const SampleWindow& window) noexcept;
inline uint8_t TextThresholdReference(const GreyImage& image, const SampleWindow& window) noexcept {
  return MeasureTextReference(image, window).threshold;
}

#ifdef __SSE2__
// Each vectorised form, apart for tests: the x86-64 baseline (SSE2), and AVX2 where HasAvx2().
// AddSamples* add 64 samples to a sum the way the statistics do.
TextStatistics MeasureTextBaseline(const GreyImage& image, const SampleWindow& window) noexcept;
void AddSamplesBaseline(SequentialFloatSum& sum, std::span<const uint8_t, 64> samples) noexcept;
bool HasAvx2() noexcept;
TextStatistics MeasureTextAvx2(const GreyImage& image, const SampleWindow& window) noexcept;
void AddSamplesAvx2(SequentialFloatSum& sum, std::span<const uint8_t, 64> samples) noexcept;
#endif

}  // namespace orvel::textbin
