// PackRow with 256-bit vectors, for processors that have AVX2. Only the functions marked with
// the target attribute use AVX2 instructions; the library still runs on the x86-64 baseline.
#include "pack_row.h"

#ifdef __x86_64__
#include <immintrin.h>

namespace pixtool1 {

bool HasAvx2() noexcept { return __builtin_cpu_supports("avx2"); }

namespace {

// Packed bytes of 32 pixels, one in the low bits of each 64-bit lane, as in the baseline: the
// weighted black lanes of a group of 8 have distinct bits, so their sum is the packed byte.
__attribute__((target("avx2"))) inline __m256i PackedQuads(const uint8_t* grey, __m256i bias,
                                                           __m256i limit, __m256i weights) {
  const __m256i levels =
      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(grey)), bias);
  const __m256i black = _mm256_cmpgt_epi8(limit, levels);
  return _mm256_sad_epu8(_mm256_and_si256(black, weights), _mm256_setzero_si256());
}

}  // namespace

__attribute__((target("avx2"))) void PackRowAvx2(const uint8_t* grey, size_t pixels,
                                                 uint8_t* packed, uint8_t threshold) noexcept {
  // Signed compares only: flipping the top bit of both sides orders them unsigned.
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(threshold ^ 0x80));
  const __m256i weights =
      _mm256_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16,
                       8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  // Bytes 0..3 come from the first 32 pixels' lanes (32-bit lanes 0, 2, 4, 6), bytes 4..7 from
  // the next 32 (moved up into lanes 1, 3, 5, 7).
  const __m256i inOrder = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  size_t x = 0;
  for (; x + 64 <= pixels; x += 64) {
    const __m256i first = PackedQuads(grey + x, bias, limit, weights);
    const __m256i second = PackedQuads(grey + x + 32, bias, limit, weights);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_or_si256(first, _mm256_slli_epi64(second, 32)), inOrder);
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + x / 8), _mm_packus_epi16(words, words));
  }
  PackRowBaseline(grey + x, pixels - x, packed + x / 8, threshold);
}

}  // namespace pixtool1

#endif  // __x86_64__
