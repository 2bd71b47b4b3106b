#include "sequential_float_sum.h"

#include <bit>

namespace orvel::textbin {

#ifdef __SSE2__

bool SequentialFloatSum::Retune() noexcept {
  constexpr uint64_t kExactLimit = uint64_t{1} << 24;  // every whole number up to 2^24 is a float
  constexpr uint64_t kMaxAdded = kGroupSize * 255;
  fastLimit_ = 0;
  if (value_ + kMaxAdded <= kExactLimit) {
    binade_ = Binade{};
    fastLimit_ = kExactLimit - kMaxAdded + 1;
  } else if (value_ >= kExactLimit) {
    const int exponent = std::bit_width(value_) - 1;  // value_ in [2^exponent, 2^(exponent+1))
    const int shift = exponent - 23;
    // Every unrounded partial sum, at most value_ + 64 * (255 + spacing / 2), must stay below
    // the next binade, where the spacing doubles.
    const uint64_t maxAdded = kGroupSize * (255 + (uint64_t{1} << shift) / 2);
    if (shift <= 7 && value_ + maxAdded < (uint64_t{2} << exponent)) {
      fastLimit_ = (uint64_t{2} << exponent) - maxAdded;
      binade_ = {shift, _mm_cvtsi32_si128(shift), _mm_set1_epi8(static_cast<char>(0xFF >> shift)),
                 _mm_set1_epi8(static_cast<char>((1 << shift) - 1)),
                 _mm_set1_epi8(static_cast<char>(1 << (shift - 1)))};
    }
  }
  return value_ < fastLimit_;
}

void SequentialFloatSum::AddEach(const uint8_t* samples) noexcept {
  for (size_t i = 0; i < kGroupSize; ++i) {
    Add(samples[i]);
  }
}

#endif  // __SSE2__

}  // namespace orvel::textbin
