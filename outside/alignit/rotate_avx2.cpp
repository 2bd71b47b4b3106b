// The interpolation run with 256-bit vectors for processors that have AVX2: eight grey or four
// colour output pixels at a time, their four neighbours gathered, weights applied with 16-bit
// multiply-adds. Only
// the functions marked with the target attribute use AVX2; the library still runs on the
// x86-64 baseline.
#include "skew.h"

#ifdef __x86_64__
#include <immintrin.h>

namespace alignit {

bool HasAvx2() noexcept { return __builtin_cpu_supports("avx2"); }

namespace {

struct Lanes {
  __m256i offset;  // byte offset of the upper-left neighbour
  __m256i wx;      // (256 - fx) in the low 16 bits, fx in the high 16 bits
  __m256i fy;
};

__attribute__((target("avx2"))) inline Lanes LanesAt(__m256i x, __m256i y, __m256i stride) {
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i fx = _mm256_and_si256(_mm256_srli_epi32(x, 8), byteMask);
  const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(y, 8), byteMask);
  const __m256i ix = _mm256_srai_epi32(x, 16);
  const __m256i iy = _mm256_srai_epi32(y, 16);
  const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), ix);
  const __m256i wx =
      _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), fx), _mm256_slli_epi32(fx, 16));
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
  const __m256i sum = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(top, wyTop), _mm256_mullo_epi32(bottom, lanes.fy)),
      _mm256_set1_epi32(32768));
  return _mm256_srli_epi32(sum, 16);
}

}  // namespace

// Two colour pixels, one per 128-bit lane: 16-bit (left, right) pairs of the four channels
// above and below, with each lane's pixel's (256 - fx, fx) and fy; 32-bit results.
__attribute__((target("avx2"))) inline __m256i BlendChannels(__m256i topWords, __m256i bottomWords,
                                                             __m256i weightX, __m256i weightY) {
  const __m256i upper = _mm256_madd_epi16(topWords, weightX);
  const __m256i lower = _mm256_madd_epi16(bottomWords, weightX);
  const __m256i sum =
      _mm256_add_epi32(_mm256_mullo_epi32(upper, _mm256_sub_epi32(_mm256_set1_epi32(256), weightY)),
                       _mm256_mullo_epi32(lower, weightY));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

// Four colour pixels. Each 64-bit gather brings a pixel's upper-left and upper-right
// neighbours (work pixels blue, green, red, 0), or the lower pair; a byte shuffle pairs the
// left and right value of each channel so one 16-bit multiply-add applies (256 - fx, fx).
__attribute__((target("avx2"))) inline void ColourQuad(const uint8_t* base, std::ptrdiff_t stride,
                                                       __m128i x, __m128i y, uint8_t* out) {
  const __m128i byteMask = _mm_set1_epi32(0xFF);
  const __m128i fx = _mm_and_si128(_mm_srli_epi32(x, 8), byteMask);
  const __m128i fy = _mm_and_si128(_mm_srli_epi32(y, 8), byteMask);
  const __m128i offset = _mm_add_epi32(
      _mm_mullo_epi32(_mm_srai_epi32(y, 16), _mm_set1_epi32(static_cast<int>(stride))),
      _mm_slli_epi32(_mm_srai_epi32(x, 16), 2));
  const auto* top = reinterpret_cast<const long long*>(base);
  const auto* bottom = reinterpret_cast<const long long*>(base + stride);
  // Left and right value of each channel side by side.
  const __m256i pairUp = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0,
                                          4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i t = _mm256_shuffle_epi8(_mm256_i32gather_epi64(top, offset, 1), pairUp);
  const __m256i b = _mm256_shuffle_epi8(_mm256_i32gather_epi64(bottom, offset, 1), pairUp);
  // Pixels 0 and 2 are in the low halves of the 128-bit lanes, 1 and 3 in the high halves.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wx = _mm256_castsi128_si256(
      _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), fx), _mm_slli_epi32(fx, 16)));
  const __m256i wy = _mm256_castsi128_si256(fy);
  const __m256i evenPixels = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
  const __m256i oddPixels = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  const __m256i even = BlendChannels(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(b, zero),
                                     _mm256_permutevar8x32_epi32(wx, evenPixels),
                                     _mm256_permutevar8x32_epi32(wy, evenPixels));
  const __m256i odd = BlendChannels(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(b, zero),
                                    _mm256_permutevar8x32_epi32(wx, oddPixels),
                                    _mm256_permutevar8x32_epi32(wy, oddPixels));
  // Lane 0: pixels 0, 1; lane 1: pixels 2, 3; then drop the fourth byte of each.
  const __m256i words = _mm256_packus_epi32(even, odd);
  const __m256i bytes = _mm256_packus_epi16(words, words);
  const __m256i dropFourth =
      _mm256_setr_epi8(0, 1, 2, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_shuffle_epi8(bytes, dropFourth);
  // Eight bytes each, six of them pixels: the caller leaves room for the two after the last.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm256_extracti128_si256(packed, 1));
}

__attribute__((target("avx2"))) void InterpolateRunAvx2(const Run& run, int channels,
                                                        uint8_t* out) noexcept {
  int32_t i = 0;
  if (channels == 1) {
    const auto* base = reinterpret_cast<const int*>(run.source);
    const auto* below = reinterpret_cast<const int*>(run.source + run.sourceStride);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i x = _mm256_add_epi32(_mm256_set1_epi32(run.x),
                                 _mm256_mullo_epi32(step, _mm256_set1_epi32(run.dx)));
    __m256i y = _mm256_add_epi32(_mm256_set1_epi32(run.y),
                                 _mm256_mullo_epi32(step, _mm256_set1_epi32(run.dy)));
    const __m256i advanceX = _mm256_set1_epi32(run.dx * 8);
    const __m256i advanceY = _mm256_set1_epi32(run.dy * 8);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(run.sourceStride));
    for (; i + 8 <= run.count; i += 8) {
      const Lanes lanes = LanesAt(x, y, stride);
      const __m256i top = _mm256_i32gather_epi32(base, lanes.offset, 1);
      const __m256i bottom = _mm256_i32gather_epi32(below, lanes.offset, 1);
      const __m256i value = BlendPairs(top, bottom, lanes, 1);
      const __m128i words =
          _mm_packus_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
      x = _mm256_add_epi32(x, advanceX);
      y = _mm256_add_epi32(y, advanceY);
    }
  } else {
    const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
    __m128i x = _mm_add_epi32(_mm_set1_epi32(run.x), _mm_mullo_epi32(step, _mm_set1_epi32(run.dx)));
    __m128i y = _mm_add_epi32(_mm_set1_epi32(run.y), _mm_mullo_epi32(step, _mm_set1_epi32(run.dy)));
    const __m128i advanceX = _mm_set1_epi32(run.dx * 4);
    const __m128i advanceY = _mm_set1_epi32(run.dy * 4);
    // Four pixels write 14 bytes: keep at least one more pixel for the plain loop.
    for (; i + 5 <= run.count; i += 4) {
      ColourQuad(run.source, run.sourceStride, x, y, out + i * 3);
      x = _mm_add_epi32(x, advanceX);
      y = _mm_add_epi32(y, advanceY);
    }
  }
  if (i < run.count) {
    Run rest = run;
    rest.x = run.x + run.dx * i;
    rest.y = run.y + run.dy * i;
    rest.count = run.count - i;
    InterpolateRunScalar(rest, channels, out + i * channels);
  }
}

__attribute__((target("avx2"))) void ExpandColourRowAvx2(const uint8_t* from, uint8_t* to,
                                                         int32_t width) noexcept {
  // Four pixels from each 16-byte load, the load reaching 4 bytes past them: the loop stops
  // while two more pixels follow, the plain loop does the rest.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int32_t x = 0;
  for (; x + 8 + 2 <= width; x += 8) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * x));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * x + 12));
    const __m256i both =
        _mm256_setr_m128i(_mm_shuffle_epi8(first, spread), _mm_shuffle_epi8(second, spread));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * x), both);
  }
  ExpandColourRowScalar(from + 3 * x, to + 4 * x, width - x);
}

}  // namespace alignit

#endif  // __x86_64__
