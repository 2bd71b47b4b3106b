/*
 * Computes a black/white threshold for text from every second row and column of a window, in two
 * passes over the samples. The first pass sums the samples and takes their minimum. The rules turn
 * that into a mean and two levels. The second pass sums and counts the samples above and below
 * those levels, and the rules turn the totals into the threshold. Under SSE2 the 128-bit Simd
 * adapter feeds the shared kernels in `baseline`, and TextThreshold picks AVX2 or baseline at run
 * time; without SSE2 only the scalar reference exists.
 */
#include "text_threshold.h"

#include <algorithm>
#include <span>

#include "sequential_float_sum.h"
#include "threshold_rules.h"

namespace orvel::textbin {

TextStatistics MeasureTextReference(const GreyImage& image, const SampleWindow& window) noexcept {
  const rules::SampleGrid grid = rules::GridOf(window);
  TextStatistics statistics;
  for (int32_t y = 0; y < grid.rows; ++y) {
    const uint8_t* row = rules::SampledRow(image, window, y);
    for (int32_t x = 0; x < grid.columns; ++x) {
      // Samples are `row[2 * x]`, every second column. The float sum is rounded at each addition
      // in row-major order, so any other summing order can move the threshold.
      statistics.sum += static_cast<float>(row[2 * x]);
      // The minimum starts at 255 from TextStatistics, so a window without samples keeps 255.
      statistics.minimum = std::min(statistics.minimum, row[2 * x]);
    }
  }
  // Both levels need the finished first pass. An empty grid takes the mean 128 instead of dividing
  // by zero.
  const rules::Levels levels = rules::LevelsOf(statistics, grid.count());

  for (int32_t y = 0; y < grid.rows; ++y) {
    const uint8_t* row = rules::SampledRow(image, window, y);
    for (int32_t x = 0; x < grid.columns; ++x) {
      const uint8_t sample = row[2 * x];
      // A mean of 150.6 and a minimum of 30 give meanLevel 150 and lowLevel 69. Sample 200 is
      // light, 60 is dark, and 69 or 150 count as neither.
      if (sample > levels.meanLevel) {
        statistics.lightSum += static_cast<float>(sample);
        ++statistics.lightCount;
      } else if (sample < levels.lowLevel) {
        statistics.darkSum += static_cast<float>(sample);
        ++statistics.darkCount;
      }
    }
  }
  statistics.threshold = rules::ThresholdOf(statistics, levels, grid.count());
  return statistics;
}

#ifdef __SSE2__

namespace baseline {

// Gives SSE2 intrinsics the same names and shapes as the AVX2 adapter, so the included kernels
// compile once per vector width.
struct Simd {
  using Vec = __m128i;
  static constexpr int kLanes = 16;
  // Every bit of TopBits for 16 lanes, one per lane.
  static constexpr uint64_t kAllLanes = 0xFFFF;

  static Vec Zero() { return _mm_setzero_si128(); }
  static Vec AllOnes() { return _mm_set1_epi8(-1); }
  static Vec Set1(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
  // At 128 bits the lanes already fill the vector, so there is nothing to broadcast.
  static Vec Widen(__m128i lanes) { return lanes; }
  static Vec Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
  static void Store(uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
  static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm_andnot_si128(a, b); }  // (not a) and b
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm_min_epu8(a, b); }
  static Vec CmpEq(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static Vec CmpGt(Vec a, Vec b) { return _mm_cmpgt_epi8(a, b); }  // signed bytes
  static Vec Sub8(Vec a, Vec b) { return _mm_sub_epi8(a, b); }
  static Vec Add64(Vec a, Vec b) { return _mm_add_epi64(a, b); }
  static Vec SumBytes(Vec v) { return _mm_sad_epu8(v, _mm_setzero_si128()); }  // per 8 bytes
  static Vec ShiftRightWords(Vec v, __m128i count) { return _mm_srl_epi16(v, count); }
  static Vec LowBitToTop(Vec v) { return _mm_slli_epi16(v, 7); }  // bit 0 of each byte to 7
  static uint64_t TopBits(Vec v) { return uint32_t(_mm_movemask_epi8(v)); }
  static uint64_t Total64(Vec v) {
    // Adds the two 64-bit halves, for example the two per-8-byte totals that SumBytes leaves.
    return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(v, 8)));
  }
  static uint8_t MinLane(Vec v) {
    // Each step halves the span folded into the low lanes: 16, 8, 4, 2, then lane 0 holds the
    // minimum.
    v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 1));
    return static_cast<uint8_t>(_mm_cvtsi128_si32(v));
  }
  // All-ones in the first `count` lanes.
  static Vec FirstLanes(int32_t count) {
    const Vec index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Signed compare of count against each lane index: count 5 sets lanes 0 to 4, 0 sets none and
    // 16 sets all.
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(count)), index);
  }
  // Every second byte of 32 from p: the low byte of each 16-bit word, packed in order.
  static Vec Evens(const uint8_t* p) {
    const Vec low = _mm_set1_epi16(0x00FF);
    // Masking each word to its low byte first keeps the saturating pack from clipping any value.
    return _mm_packus_epi16(_mm_and_si128(Load(p), low), _mm_and_si128(Load(p + 16), low));
  }
};

#include "sample_kernels.inc"

}  // namespace baseline

TextStatistics MeasureTextBaseline(const GreyImage& image, const SampleWindow& window) noexcept {
  return baseline::Measure(image, window);
}

void AddSamplesBaseline(SequentialFloatSum& sum, std::span<const uint8_t, 64> samples) noexcept {
  baseline::AddSamples(sum, samples);
}

// Asks the running processor, not the compiler's target, so one build serves both kinds of
// machine.
bool HasAvx2() noexcept { return __builtin_cpu_supports("avx2"); }

uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept {
  return (HasAvx2() ? MeasureTextAvx2(image, window) : MeasureTextBaseline(image, window))
      .threshold;
}

#else

uint8_t TextThreshold(const GreyImage& image, const SampleWindow& window) noexcept {
  return MeasureTextReference(image, window).threshold;
}

#endif  // __SSE2__

}  // namespace orvel::textbin
