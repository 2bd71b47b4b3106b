// The interpolation run with 256-bit vectors for processors that have AVX2: eight output pixels
// at a time, their four neighbours gathered, weights applied with 16-bit multiply-adds. Only
// the functions marked with the target attribute use AVX2; the library still runs on the
// x86-64 baseline.
#include "skew.h"

#ifdef __x86_64__
#include <immintrin.h>

namespace alignit {

bool HasAvx2() noexcept { return __builtin_cpu_supports("avx2"); }

namespace {

struct Lanes {
  __m256i offset;  // byte offset of the upper-left neighbour of channel 0
  __m256i wx;      // (256 - fx) in the low 16 bits, fx in the high 16 bits
  __m256i fy;
};

__attribute__((target("avx2"))) inline Lanes LanesAt(__m256i x, __m256i y, __m256i stride,
                                                     int channels) {
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i fx = _mm256_and_si256(_mm256_srli_epi32(x, 8), byteMask);
  const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(y, 8), byteMask);
  const __m256i ix = _mm256_srai_epi32(x, 16);
  const __m256i iy = _mm256_srai_epi32(y, 16);
  __m256i column = ix;
  if (channels == 3) column = _mm256_add_epi32(_mm256_slli_epi32(ix, 1), ix);
  const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), column);
  const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), fx), _mm256_slli_epi32(fx, 16));
  return {offset, wx, fy};
}

// Left and right neighbour as 16-bit pairs, ready for the multiply-add with (256 - fx, fx).
__attribute__((target("avx2"))) inline __m256i SplitPair(__m256i words, int gap) {
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i left = _mm256_and_si256(words, byteMask);
  const __m256i right = _mm256_and_si256(_mm256_srli_epi32(words, 8 * gap), byteMask);
  return _mm256_or_si256(left, _mm256_slli_epi32(right, 16));
}

// One channel of eight pixels: the gathered words hold the left neighbour in byte 0 and the
// right one in byte `gap` (1 for grey, 3 for colour) of each gathered 32-bit word.
__attribute__((target("avx2"))) inline __m256i BlendPairs(__m256i topWords, __m256i bottomWords,
                                                          const Lanes& lanes, int gap) {
  const __m256i top = _mm256_madd_epi16(SplitPair(topWords, gap), lanes.wx);
  const __m256i bottom = _mm256_madd_epi16(SplitPair(bottomWords, gap), lanes.wx);
  const __m256i wyTop = _mm256_sub_epi32(_mm256_set1_epi32(256), lanes.fy);
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(top, wyTop), _mm256_mullo_epi32(bottom, lanes.fy)),
                                       _mm256_set1_epi32(32768));
  return _mm256_srli_epi32(sum, 16);
}

}  // namespace

__attribute__((target("avx2"))) void InterpolateRunAvx2(const Run& run, int channels,
                                                        uint8_t* out) noexcept {
  const auto* base = reinterpret_cast<const int*>(run.source);
  const auto* below = reinterpret_cast<const int*>(run.source + run.sourceStride);
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i x = _mm256_add_epi32(_mm256_set1_epi32(run.x), _mm256_mullo_epi32(step, _mm256_set1_epi32(run.dx)));
  __m256i y = _mm256_add_epi32(_mm256_set1_epi32(run.y), _mm256_mullo_epi32(step, _mm256_set1_epi32(run.dy)));
  const __m256i advanceX = _mm256_set1_epi32(run.dx * 8);
  const __m256i advanceY = _mm256_set1_epi32(run.dy * 8);
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(run.sourceStride));
  int32_t i = 0;
  for (; i + 8 <= run.count; i += 8) {
    const Lanes lanes = LanesAt(x, y, stride, channels);
    if (channels == 1) {
      const __m256i top = _mm256_i32gather_epi32(base, lanes.offset, 1);
      const __m256i bottom = _mm256_i32gather_epi32(below, lanes.offset, 1);
      const __m256i value = BlendPairs(top, bottom, lanes, 1);
      const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    } else {
      alignas(32) int32_t values[3][8];
      for (int c = 0; c < 3; ++c) {
        const __m256i offset = _mm256_add_epi32(lanes.offset, _mm256_set1_epi32(c));
        const __m256i top = _mm256_i32gather_epi32(base, offset, 1);
        const __m256i bottom = _mm256_i32gather_epi32(below, offset, 1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(values[c]), BlendPairs(top, bottom, lanes, 3));
      }
      uint8_t* pixel = out + i * 3;
      for (int k = 0; k < 8; ++k, pixel += 3) {
        pixel[0] = static_cast<uint8_t>(values[0][k]);
        pixel[1] = static_cast<uint8_t>(values[1][k]);
        pixel[2] = static_cast<uint8_t>(values[2][k]);
      }
    }
    x = _mm256_add_epi32(x, advanceX);
    y = _mm256_add_epi32(y, advanceY);
  }
  if (i < run.count) {
    Run rest = run;
    rest.x = run.x + run.dx * i;
    rest.y = run.y + run.dy * i;
    rest.count = run.count - i;
    InterpolateRunScalar(rest, channels, out + i * channels);
  }
}

}  // namespace alignit

#endif  // __x86_64__
