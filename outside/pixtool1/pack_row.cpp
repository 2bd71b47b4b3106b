#include "pack_row.h"

#include <algorithm>
#include <array>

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

// movemask numbers the first pixel bit 0; packed rows want it in bit 7.
constexpr std::array<uint8_t, 256> kBitReversed = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      r |= ((v >> bit) & 1u) << (7 - bit);
    }
    table[v] = static_cast<uint8_t>(r);
  }
  return table;
}();

}  // namespace
#endif

void PackRow(const uint8_t* grey, size_t pixels, uint8_t* packed, uint8_t threshold) noexcept {
  size_t x = 0;
#ifdef __SSE2__
  // SSE2 compares signed bytes only; flipping the top bit of both sides orders them unsigned.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  for (; x + 16 <= pixels; x += 16) {
    const __m128i levels =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x)), bias);
    const unsigned black = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(levels, limit)));
    packed[x / 8] = kBitReversed[black & 0xFF];
    packed[x / 8 + 1] = kBitReversed[black >> 8];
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
