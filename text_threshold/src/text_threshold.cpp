#include "text_threshold.h"

#include <algorithm>

#include "sequential_float_sum.h"

// Rounding is part of the result: near a level boundary one rounding more or less moves the
// threshold by one. Sums, means and shares are single precision, rounded at every step; the two
// mixing formulas (the low level and the final threshold) are evaluated in double precision,
// with only the difference in the final one rounded to single precision first.

namespace orvel::textbin {
namespace {

struct SampleGrid {
  int32_t rows = 0;     // sampled rows: rowStart, rowStart + 2, ...
  int32_t columns = 0;  // sampled columns per row: colStart, colStart + 2, ...
  uint64_t count() const { return uint64_t(rows) * uint64_t(columns); }
};

int32_t SampledCount(int32_t start, int32_t end) {
  // Coordinates are at most 32767: the counts fit the 16 bits of the interface.
  return start < end ? (end - start - 1) / 2 + 1 : 0;
}

SampleGrid GridOf(const SampleWindow& window) {
  return {SampledCount(window.rowStart, window.rowEnd),
          SampledCount(window.colStart, window.colEnd)};
}

const uint8_t* SampledRow(const GreyImage& image, const SampleWindow& window, int32_t index) {
  return image.pixels.data() + (size_t(window.rowStart) + 2 * size_t(index)) * image.stride +
         size_t(window.colStart);
}

// Result of the first pass: the mean m1 and the two levels derived from it.
struct Levels {
  float mean = 0;
  uint8_t meanLevel = 0;  // samples above it are light
  uint8_t lowLevel = 0;   // samples below it are dark
};

Levels LevelsOf(float sum, uint8_t minimum, uint64_t count) {
  Levels levels;
  levels.mean = count == 0 ? 128.0f : sum / static_cast<float>(count);
  levels.meanLevel = static_cast<uint8_t>(levels.mean);
  levels.lowLevel = static_cast<uint8_t>(double(minimum) + (double(levels.mean) - minimum) * 0.33);
  return levels;
}

// Result of the second pass.
struct Classes {
  float lightSum = 0;
  uint64_t lightCount = 0;
  float darkSum = 0;
  uint64_t darkCount = 0;
};

uint8_t ThresholdOf(const Levels& levels, const Classes& classes, uint64_t count) {
  const float lightMean =
      classes.lightCount == 0 ? 128.0f : classes.lightSum / static_cast<float>(classes.lightCount);
  const float darkMean =
      classes.darkCount == 0 ? 0.0f : classes.darkSum / static_cast<float>(classes.darkCount);
  // A window without samples does not come through the exports (theirs are at least 4 x 4).
  const float darkShare =
      count == 0 ? 0.0f : static_cast<float>(classes.darkCount) / static_cast<float>(count);
  // Little dark ink: the threshold sits further towards the paper.
  const float weight = darkShare < 0.1f ? 0.4f : darkShare < 0.14f ? 0.37f : 0.33f;
  const float reference = lightMean >= levels.mean ? lightMean : levels.mean;
  const float spread = reference - darkMean;
  return static_cast<uint8_t>(double(darkMean) + double(weight) * double(spread));
}

}  // namespace

uint8_t TextThresholdReference(const GreyImage& image, const SampleWindow& window) noexcept {
  const SampleGrid grid = GridOf(window);
  float sum = 0;
  uint8_t minimum = 255;
  for (int32_t y = 0; y < grid.rows; ++y) {
    const uint8_t* row = SampledRow(image, window, y);
    for (int32_t x = 0; x < grid.columns; ++x) {
      sum += static_cast<float>(row[2 * x]);
      minimum = std::min(minimum, row[2 * x]);
    }
  }
  const Levels levels = LevelsOf(sum, minimum, grid.count());

  Classes classes;
  for (int32_t y = 0; y < grid.rows; ++y) {
    const uint8_t* row = SampledRow(image, window, y);
    for (int32_t x = 0; x < grid.columns; ++x) {
      const uint8_t sample = row[2 * x];
      if (sample > levels.meanLevel) {
        classes.lightSum += static_cast<float>(sample);
        ++classes.lightCount;
      } else if (sample < levels.lowLevel) {
        classes.darkSum += static_cast<float>(sample);
        ++classes.darkCount;
      }
    }
  }
  return ThresholdOf(levels, classes, grid.count());
}

#ifdef __SSE2__
namespace {

constexpr int kGroupVectors = SequentialFloatSum::kGroupVectors;

// The visitors carry the running sums; inlined, the sums stay in registers.
#define INLINE_VISIT __attribute__((always_inline))
// Loops over the vectors of a group, unrolled so that the group stays in registers.
#define FOR_EACH_VECTOR _Pragma("GCC unroll 4") for

// 64 consecutive samples of one row in visiting order; `valid` is all-ones in the lanes that
// hold one. Lanes after the row's last sample are 0 and invalid.
struct SampleGroup {
  __m128i samples[kGroupVectors];
  __m128i valid[kGroupVectors];
};

// Sixteen samples of a row: every second byte from `first`. The load takes 32 bytes while the
// samples span 31, so the caller makes sure one more sample follows.
inline __m128i SixteenSamples(const uint8_t* first) {
  const __m128i evenBytes = _mm_set1_epi16(0x00FF);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16));
  return _mm_packus_epi16(_mm_and_si128(lo, evenBytes), _mm_and_si128(hi, evenBytes));
}

// Calls visit(group) for the window's samples, row after row, 64 at a time. A row's last group
// is padded with invalid zero lanes: groups never span rows, which keeps the whole-group path
// free of bookkeeping (padding adds nothing to the sums).
template <class Visit>
void ForEachSampleGroup(const GreyImage& image, const SampleWindow& window, Visit&& visit) {
  const SampleGrid grid = GridOf(window);
  const __m128i allValid = _mm_set1_epi8(-1);
  const __m128i laneIndex = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int32_t y = 0; y < grid.rows; ++y) {
    const uint8_t* row = SampledRow(image, window, y);
    int32_t x = 0;
    for (; x + 64 < grid.columns; x += 64) {
      const SampleGroup group{{SixteenSamples(row + 2 * x), SixteenSamples(row + 2 * x + 32),
                               SixteenSamples(row + 2 * x + 64), SixteenSamples(row + 2 * x + 96)},
                              {allValid, allValid, allValid, allValid}};
      visit(group);
    }
    SampleGroup last{};
    for (int v = 0; v < kGroupVectors && x < grid.columns; ++v, x += 16) {
      if (x + 16 < grid.columns) {
        last.samples[v] = SixteenSamples(row + 2 * x);
        last.valid[v] = allValid;
      } else {
        alignas(16) uint8_t tail[16] = {};
        const int32_t remaining = grid.columns - x;
        for (int32_t i = 0; i < remaining; ++i) {
          tail[i] = row[2 * (x + i)];
        }
        last.samples[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        last.valid[v] = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(remaining)), laneIndex);
      }
    }
    visit(last);
  }
}

// Counts the set lanes of the masks of sample groups: per lane in bytes (at most 4 a group),
// folded into 64-bit totals before a byte can overflow.
class LaneCounter {
 public:
  void Add(const __m128i (&masks)[kGroupVectors]) {
    FOR_EACH_VECTOR (const __m128i& mask : masks) {
      bytes_ = _mm_sub_epi8(bytes_, mask);  // a set lane is -1
    }
    if (++groups_ == 255 / kGroupVectors) {
      Fold();
    }
  }
  uint64_t Total() {
    Fold();
    return uint64_t(_mm_cvtsi128_si64(totals_)) +
           uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(totals_, 8)));
  }

 private:
  void Fold() {
    totals_ = _mm_add_epi64(totals_, _mm_sad_epu8(bytes_, _mm_setzero_si128()));
    bytes_ = _mm_setzero_si128();
    groups_ = 0;
  }
  __m128i bytes_ = _mm_setzero_si128();
  __m128i totals_ = _mm_setzero_si128();
  int groups_ = 0;
};

uint8_t HorizontalMin(__m128i v) {
  v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 1));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(v));
}

bool AnyLane(const __m128i (&vectors)[kGroupVectors]) {
  __m128i any = vectors[0];
  FOR_EACH_VECTOR (int v = 1; v < kGroupVectors; ++v) {
    any = _mm_or_si128(any, vectors[v]);
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

}  // namespace

uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept {
  const uint64_t count = GridOf(window).count();
  SequentialFloatSum sum;
  __m128i minimum = _mm_set1_epi8(-1);
  ForEachSampleGroup(image, window, [&](const SampleGroup& group) INLINE_VISIT {
    sum.Add64(group.samples);  // invalid lanes are 0 and add nothing
    FOR_EACH_VECTOR (int v = 0; v < kGroupVectors; ++v) {
      const __m128i invalid = _mm_andnot_si128(group.valid[v], _mm_set1_epi8(-1));
      minimum = _mm_min_epu8(minimum, _mm_or_si128(group.samples[v], invalid));
    }
  });
  const Levels levels = LevelsOf(sum.Value(), HorizontalMin(minimum), count);

  // Unsigned byte order through SSE2's signed compares: flip the top bit on both sides.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i meanLevel = _mm_set1_epi8(static_cast<char>(levels.meanLevel ^ 0x80));
  const __m128i lowLevel = _mm_set1_epi8(static_cast<char>(levels.lowLevel ^ 0x80));
  SequentialFloatSum lightSum;
  SequentialFloatSum darkSum;
  LaneCounter lightCount;
  LaneCounter darkCount;
  ForEachSampleGroup(image, window, [&](const SampleGroup& group) INLINE_VISIT {
    __m128i isLight[kGroupVectors];
    __m128i isDark[kGroupVectors];
    __m128i light[kGroupVectors];
    __m128i dark[kGroupVectors];
    FOR_EACH_VECTOR (int v = 0; v < kGroupVectors; ++v) {
      const __m128i biased = _mm_xor_si128(group.samples[v], bias);
      isLight[v] = _mm_and_si128(_mm_cmpgt_epi8(biased, meanLevel), group.valid[v]);
      isDark[v] = _mm_andnot_si128(
          isLight[v], _mm_and_si128(_mm_cmplt_epi8(biased, lowLevel), group.valid[v]));
      light[v] = _mm_and_si128(group.samples[v], isLight[v]);
      dark[v] = _mm_and_si128(group.samples[v], isDark[v]);
    }
    lightCount.Add(isLight);
    darkCount.Add(isDark);
    // Other samples add 0, which leaves a float sum as it is; a group without any adds nothing.
    if (AnyLane(light)) {
      lightSum.Add64(light);
    }
    if (AnyLane(dark)) {
      darkSum.Add64(dark);
    }
  });
  const Classes classes{lightSum.Value(), lightCount.Total(), darkSum.Value(), darkCount.Total()};
  return ThresholdOf(levels, classes, count);
}

#else

uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept {
  return TextThresholdReference(image, window);
}

#endif  // __SSE2__

}  // namespace orvel::textbin
