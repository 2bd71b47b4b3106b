// A running sum of byte samples equal, bit for bit, to a single-precision accumulator that is
// rounded after every addition, taking the samples in order, yet fast enough to run over every
// sample of a page.
#pragma once

#include <bit>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orvel::textbin {

class SequentialFloatSum {
 public:
  void Add(uint8_t sample) noexcept {
    float sum = static_cast<float>(value_);
    sum += static_cast<float>(sample);
    value_ = static_cast<uint64_t>(sum);
  }

  float Value() const noexcept { return static_cast<float>(value_); }

#ifdef __SSE2__
  // Adds 16 samples, lane 0 first. A lane holding 0 adds nothing, as 0 does to a float.
  void Add16(__m128i samples) noexcept;
#endif

 private:
  // The accumulator holds whole numbers only (sums of whole numbers rounded to float stay
  // whole), each one exactly representable as a float, so 64 bits hold it without loss.
  uint64_t value_ = 0;
};

#ifdef __SSE2__

namespace detail {

inline uint64_t LaneTotal(__m128i bytes) noexcept {
  const __m128i pairs = _mm_sad_epu8(bytes, _mm_setzero_si128());
  return static_cast<uint64_t>(_mm_cvtsi128_si32(pairs)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(pairs, 8)));
}

// Sixteen rounded additions while the sum stays in one binade whose spacing is 2^shift
// (1 <= shift <= 7). In units of that spacing, a sample adds q = sample >> shift plus its
// rounded remainder r: nothing below half a unit, one above, and on an exact half (a tie) the
// unit count that makes the sum's last significand bit 0 - so a tie depends on that bit before
// it (startOdd for lane 0) and always leaves it 0, while any other lane flips it by the parity
// of what it adds. Each lane is thus one of the maps  b -> b xor p  or  b -> 0  of that bit,
// and a prefix scan of their compositions gives every tie its bit. Returns the units added.
inline uint64_t AddRoundedInBinade(__m128i samples, int shift, bool startOdd) noexcept {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i half = _mm_set1_epi8(static_cast<char>(1 << (shift - 1)));
  const __m128i q = _mm_and_si128(_mm_srl_epi16(samples, _mm_cvtsi32_si128(shift)),
                                  _mm_set1_epi8(static_cast<char>(0xFF >> shift)));
  const __m128i r = _mm_and_si128(samples, _mm_set1_epi8(static_cast<char>((1 << shift) - 1)));
  const __m128i tie = _mm_cmpeq_epi8(r, half);
  const __m128i roundsUp = _mm_cmpgt_epi8(r, half);  // r < 128: the signed compare is exact
  const __m128i units = _mm_sub_epi8(q, roundsUp);   // a tie lane's extra unit comes later

  // Map of lane i: b -> (b and not reset) xor flip. Composition of an earlier map (re, fe)
  // with a later one (rl, fl): reset = re or rl, flip = (fe and not rl) xor fl. Lanes shifted
  // in are zero, the identity map.
  __m128i reset = tie;
  __m128i flip = _mm_andnot_si128(tie, _mm_and_si128(units, one));
  const auto compose = [&](__m128i earlierReset, __m128i earlierFlip) {
    flip = _mm_xor_si128(_mm_andnot_si128(reset, earlierFlip), flip);
    reset = _mm_or_si128(reset, earlierReset);
  };
  compose(_mm_slli_si128(reset, 1), _mm_slli_si128(flip, 1));
  compose(_mm_slli_si128(reset, 2), _mm_slli_si128(flip, 2));
  compose(_mm_slli_si128(reset, 4), _mm_slli_si128(flip, 4));
  compose(_mm_slli_si128(reset, 8), _mm_slli_si128(flip, 8));

  // The bit before lane i is the scan up to lane i - 1 applied to the starting bit.
  const __m128i bitBefore =
      _mm_xor_si128(_mm_andnot_si128(_mm_slli_si128(reset, 1), _mm_set1_epi8(startOdd ? 1 : 0)),
                    _mm_slli_si128(flip, 1));
  const __m128i tieExtra =
      _mm_and_si128(_mm_and_si128(_mm_xor_si128(bitBefore, q), one), tie);
  return LaneTotal(_mm_add_epi8(units, tieExtra));  // at most 128 + 1 a lane
}

}  // namespace detail

inline void SequentialFloatSum::Add16(__m128i samples) noexcept {
  constexpr uint64_t kExactLimit = uint64_t{1} << 24;  // every whole number up to 2^24 is a float
  constexpr uint64_t kMaxAdded = 16 * 255;
  if (value_ + kMaxAdded <= kExactLimit) {
    value_ += detail::LaneTotal(samples);
    return;
  }
  if (value_ >= kExactLimit) {
    const int exponent = std::bit_width(value_) - 1;  // value_ in [2^exponent, 2^(exponent+1))
    const int shift = exponent - 23;                  // spacing of floats in that binade
    const uint64_t spacing = uint64_t{1} << shift;
    // Every unrounded partial sum must stay below the next binade, where the spacing doubles.
    if (shift <= 7 && value_ + 16 * (255 + spacing / 2) < (uint64_t{2} << exponent)) {
      const bool odd = ((value_ >> shift) & 1) != 0;
      value_ += detail::AddRoundedInBinade(samples, shift, odd) << shift;
      return;
    }
  }
  // Crossing into a coarser binade (or sums beyond 2^31): one addition at a time.
  alignas(16) uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), samples);
  for (uint8_t sample : lanes) {
    Add(sample);
  }
}

#endif  // __SSE2__

}  // namespace orvel::textbin
