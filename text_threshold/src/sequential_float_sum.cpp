#include "sequential_float_sum.h"

namespace orvel::textbin {

#ifdef __SSE2__

bool SequentialFloatSum::Retune() noexcept {
  constexpr uint64_t kExactLimit = uint64_t{1} << 24;  // every whole number up to 2^24 is a float
  constexpr uint64_t kMaxAdded = 16 * kGroupVectors * 255;  // one group
  fastLimit_ = 0;
  if (value_ + kMaxAdded <= kExactLimit) {
    shift_ = 0;
    fastLimit_ = kExactLimit - kMaxAdded + 1;
  } else if (value_ >= kExactLimit) {
    const int exponent = std::bit_width(value_) - 1;  // value_ in [2^exponent, 2^(exponent+1))
    const int shift = exponent - 23;
    // Every unrounded partial sum, at most value_ + 64 * (255 + spacing / 2), must stay below
    // the next binade, where the spacing doubles.
    const uint64_t maxAdded = 16 * kGroupVectors * (255 + (uint64_t{1} << shift) / 2);
    if (shift <= 7 && value_ + maxAdded < (uint64_t{2} << exponent)) {
      shift_ = shift;
      fastLimit_ = (uint64_t{2} << exponent) - maxAdded;
      binade_ = {_mm_cvtsi32_si128(shift), _mm_set1_epi8(static_cast<char>(0xFF >> shift)),
                 _mm_set1_epi8(static_cast<char>((1 << shift) - 1)),
                 _mm_set1_epi8(static_cast<char>(1 << (shift - 1)))};
    }
  }
  return value_ < fastLimit_;
}

void SequentialFloatSum::AddOneByOne(const __m128i (&samples)[kGroupVectors]) noexcept {
  alignas(16) uint8_t lanes[16];
  for (const __m128i& vector : samples) {
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vector);
    for (uint8_t sample : lanes) {
      Add(sample);
    }
  }
}

#endif  // __SSE2__

}  // namespace orvel::textbin
