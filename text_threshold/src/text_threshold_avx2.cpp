// The vectorised statistics with 256-bit vectors, for processors that have AVX2. Every header
// comes first, so that only the functions defined after the target switch - this file's own,
// in a namespace of their own - use AVX2 instructions; the library still runs on any x86-64.
// Callers check HasAvx2() (defined elsewhere, for that reason) before calling in.
#include <cstdint>
#include <span>

#include "sequential_float_sum.h"
#include "text_threshold.h"
#include "threshold_rules.h"

#ifdef __SSE2__
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace orvel::textbin {
namespace avx2 {

struct Simd {
  using Vec = __m256i;
  static constexpr int kLanes = 32;
  static constexpr uint64_t kAllLanes = 0xFFFFFFFF;

  static Vec Zero() { return _mm256_setzero_si256(); }
  static Vec AllOnes() { return _mm256_set1_epi8(-1); }
  static Vec Set1(uint8_t value) { return _mm256_set1_epi8(static_cast<char>(value)); }
  static Vec Widen(__m128i lanes) { return _mm256_broadcastsi128_si256(lanes); }
  static Vec Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static void Store(uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }  // (not a) and b
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm256_min_epu8(a, b); }
  static Vec CmpEq(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static Vec CmpGt(Vec a, Vec b) { return _mm256_cmpgt_epi8(a, b); }  // signed bytes
  static Vec Sub8(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
  static Vec Add64(Vec a, Vec b) { return _mm256_add_epi64(a, b); }
  static Vec SumBytes(Vec v) { return _mm256_sad_epu8(v, _mm256_setzero_si256()); }
  static Vec ShiftRightWords(Vec v, __m128i count) { return _mm256_srl_epi16(v, count); }
  static Vec LowBitToTop(Vec v) { return _mm256_slli_epi16(v, 7); }
  static uint64_t TopBits(Vec v) { return uint32_t(_mm256_movemask_epi8(v)); }
  static uint64_t Total64(Vec v) {
    const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(halves)) +
           uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(halves, 8)));
  }
  static uint8_t MinLane(Vec v) {
    __m128i m = _mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<uint8_t>(_mm_cvtsi128_si32(m));
  }
  // All-ones in the first `count` lanes.
  static Vec FirstLanes(int32_t count) {
    const Vec index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(count)), index);
  }
  // Every second byte of 64 from p. The pack works within 128-bit halves, which leaves the
  // quarters in the order 0, 2, 1, 3.
  static Vec Evens(const uint8_t* p) {
    const Vec low = _mm256_set1_epi16(0x00FF);
    const Vec packed =
        _mm256_packus_epi16(_mm256_and_si256(Load(p), low), _mm256_and_si256(Load(p + 32), low));
    return _mm256_permute4x64_epi64(packed, 0xD8);
  }
};

#include "sample_kernels.inc"

}  // namespace avx2

TextStatistics MeasureTextAvx2(const GreyImage& image, const SampleWindow& window) noexcept {
  return avx2::Measure(image, window);
}

void AddSamplesAvx2(SequentialFloatSum& sum, std::span<const uint8_t, 64> samples) noexcept {
  avx2::AddSamples(sum, samples);
}

}  // namespace orvel::textbin

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __SSE2__
