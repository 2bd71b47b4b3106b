#include "pack_row.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace pixtool1 {

uint8_t PackByte(const uint8_t* grey, size_t count, uint8_t threshold) noexcept {
  unsigned bits = 0;
  for (size_t i = 0; i < count; ++i) {
    if (grey[i] < threshold) {
      bits |= 0x80u >> i;
    }
  }
  return static_cast<uint8_t>(bits);
}

#ifdef __SSE2__
namespace {

struct PackConstants {
  // SSE2 compares signed bytes only; flipping the top bit of both sides orders them unsigned.
  __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i limit;
  // The bit each pixel of a group of 8 takes, first pixel most significant.
  __m128i weights = _mm_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  explicit PackConstants(uint8_t threshold)
      : limit(_mm_set1_epi8(static_cast<char>(threshold ^ 0x80))) {}
};

// Packed bytes of 16 pixels, in the low 16 bits of each 64-bit half. The weighted black lanes
// of a group have distinct bits, so their sum is the packed byte.
inline __m128i PackedPairs(const uint8_t* grey, const PackConstants& c) {
  const __m128i levels =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey)), c.bias);
  const __m128i black = _mm_cmplt_epi8(levels, c.limit);
  return _mm_sad_epu8(_mm_and_si128(black, c.weights), _mm_setzero_si128());
}

// The two packed bytes of `pairs`, then the two of `later`, one in each 32-bit lane.
inline __m128i Interleave(__m128i pairs, __m128i later) {
  return _mm_shuffle_epi32(_mm_or_si128(pairs, _mm_slli_epi64(later, 32)), _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace
#endif

void PackRow(const uint8_t* grey, size_t pixels, uint8_t* packed, uint8_t threshold) noexcept {
#ifdef __x86_64__
  if (HasAvx2()) {
    PackRowAvx2(grey, pixels, packed, threshold);
    return;
  }
#endif
  PackRowBaseline(grey, pixels, packed, threshold);
}

void PackRowBaseline(const uint8_t* grey, size_t pixels, uint8_t* packed,
                     uint8_t threshold) noexcept {
  size_t x = 0;
#ifdef __SSE2__
  const PackConstants constants(threshold);
  for (; x + 64 <= pixels; x += 64) {
    const __m128i first =
        Interleave(PackedPairs(grey + x, constants), PackedPairs(grey + x + 16, constants));
    const __m128i second =
        Interleave(PackedPairs(grey + x + 32, constants), PackedPairs(grey + x + 48, constants));
    const __m128i words = _mm_packs_epi32(first, second);  // every value is below 256
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + x / 8), _mm_packus_epi16(words, words));
  }
  for (; x + 16 <= pixels; x += 16) {
    const __m128i pairs = PackedPairs(grey + x, constants);
    packed[x / 8] = static_cast<uint8_t>(_mm_cvtsi128_si32(pairs));
    packed[x / 8 + 1] = static_cast<uint8_t>(_mm_extract_epi16(pairs, 4));
  }
#endif
  for (; x < pixels; x += 8) {
    packed[x / 8] = PackByte(grey + x, std::min<size_t>(8, pixels - x), threshold);
  }
}

void MergeBits(const uint8_t* greyRow, size_t first, size_t end, uint8_t* packedRow,
               uint8_t threshold) noexcept {
  const size_t byteStart = first & ~size_t{7};
  const unsigned shift = static_cast<unsigned>(first - byteStart);
  const unsigned bits = PackByte(greyRow + first, end - first, threshold) >> shift;
  const unsigned mask = (0xFF00u >> (end - first)) & 0xFFu;
  uint8_t& target = packedRow[byteStart / 8];
  target = static_cast<uint8_t>((target & ~(mask >> shift)) | bits);
}

}  // namespace pixtool1
