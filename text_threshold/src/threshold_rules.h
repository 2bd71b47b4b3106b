// The threshold rules shared by the reference and the vectorised statistics: which samples a
// window has, and how the two passes' results become levels and the threshold.
//
// Rounding is part of the result: near a level boundary one rounding more or less moves the
// threshold by one. Sums, means and shares are single precision, rounded at every step; the two
// mixing formulas (the low level and the final threshold) are evaluated in double precision,
// with only the difference in the final one rounded to single precision first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_threshold.h"

namespace orvel::textbin::rules {

struct SampleGrid {
  int32_t rows = 0;     // sampled rows: rowStart, rowStart + 2, ...
  int32_t columns = 0;  // sampled columns per row: colStart, colStart + 2, ...
  uint64_t count() const { return uint64_t(rows) * uint64_t(columns); }
};

inline int32_t SampledCount(int32_t start, int32_t end) {
  // Coordinates are at most 32767: the counts fit the 16 bits of the interface.
  return start < end ? (end - start - 1) / 2 + 1 : 0;
}

inline SampleGrid GridOf(const SampleWindow& window) {
  return {SampledCount(window.rowStart, window.rowEnd),
          SampledCount(window.colStart, window.colEnd)};
}

// The first sample of sampled row `index`.
inline const uint8_t* SampledRow(const GreyImage& image, const SampleWindow& window,
                                 int32_t index) {
  return image.pixels.data() + (size_t(window.rowStart) + 2 * size_t(index)) * image.stride +
         size_t(window.colStart);
}

// What the first pass gives the second: the mean m1 and the two levels derived from it.
struct Levels {
  float mean = 0;
  uint8_t meanLevel = 0;  // samples above it are light
  uint8_t lowLevel = 0;   // samples below it are dark
};

inline Levels LevelsOf(const TextStatistics& statistics, uint64_t count) {
  Levels levels;
  levels.mean = count == 0 ? 128.0f : statistics.sum / static_cast<float>(count);
  levels.meanLevel = static_cast<uint8_t>(levels.mean);
  levels.lowLevel = static_cast<uint8_t>(double(statistics.minimum) +
                                         (double(levels.mean) - statistics.minimum) * 0.33);
  return levels;
}

inline uint8_t ThresholdOf(const TextStatistics& statistics, const Levels& levels, uint64_t count) {
  const float lightMean = statistics.lightCount == 0
                              ? 128.0f
                              : statistics.lightSum / static_cast<float>(statistics.lightCount);
  const float darkMean = statistics.darkCount == 0
                             ? 0.0f
                             : statistics.darkSum / static_cast<float>(statistics.darkCount);
  // A window without samples does not come through the exports (theirs are at least 4 x 4).
  const float darkShare =
      count == 0 ? 0.0f : static_cast<float>(statistics.darkCount) / static_cast<float>(count);
  // Little dark ink: the threshold sits further towards the paper.
  const float weight = darkShare < 0.1f ? 0.4f : darkShare < 0.14f ? 0.37f : 0.33f;
  const float reference = lightMean >= levels.mean ? lightMean : levels.mean;
  const float spread = reference - darkMean;
  return static_cast<uint8_t>(double(darkMean) + double(weight) * double(spread));
}

}  // namespace orvel::textbin::rules
