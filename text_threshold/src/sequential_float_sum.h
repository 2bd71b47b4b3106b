// A running sum of byte samples equal, bit for bit, to a single-precision accumulator that is
// rounded after every addition, taking the samples in order, yet fast enough to run over every
// sample of a page.
//
// How: the float sum of whole numbers is always a whole number, kept here in 64 bits. Below
// 2^24 float addition is exact. Above, in a binade whose float spacing is u = 2^shift, a sample
// x = q*u + r adds q units plus its rounded remainder: nothing when r < u/2, one unit when
// r > u/2, and on a tie (r = u/2) the unit count that leaves the sum's last significand bit 0.
// Everything but the ties is a plain sum. Each tie depends on that last bit before it, and the
// bit after a tie is always 0, so a tie's extra unit is the parity of the units added since the
// previous tie (for the first tie of a group: since the group start, plus the bit there). The
// samples are taken in groups of 64 whose lane parities, tie positions and these segment
// parities fit in 64-bit words.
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
  static constexpr int kGroupVectors = 4;  // 64 lanes: one bit each in a 64-bit word

  // Adds 64 samples, lane 0 of samples[0] first. A lane holding 0 adds nothing, as 0 does to a
  // float. Inlined into the sample loops so that the intermediate values stay in registers.
  __attribute__((always_inline)) void Add64(const __m128i (&samples)[kGroupVectors]) noexcept;
#endif

 private:
  // The accumulator holds whole numbers only, each exactly representable as a float.
  uint64_t value_ = 0;
#ifdef __SSE2__
  // Sets shift_ and fastLimit_ for value_; false when a group could leave the binade (or the
  // sum is past 2^31), and the group must be added one sample at a time.
  bool Retune() noexcept;
  void AddOneByOne(const __m128i (&samples)[kGroupVectors]) noexcept;

  // While value_ < fastLimit_, any 64 samples keep every partial sum inside the binade whose
  // float spacing is 2^shift_ (shift_ 0: below 2^24, exact).
  uint64_t fastLimit_ = 0;
  int shift_ = 0;
  struct BinadeMasks {  // byte-lane constants for shift_, set with it
    __m128i shiftCount;
    __m128i quotientMask;  // what a 16-bit shift leaves of each byte
    __m128i remainderMask;
    __m128i half;  // half the float spacing
  } binade_{};
#endif
};

#ifdef __SSE2__

namespace detail {

// Sum of the two 64-bit halves.
inline uint64_t LaneTotal(__m128i halfSums) noexcept {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(halfSums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(halfSums, 8)));
}

// Bit i of the result is the parity of bits 0 .. i.
inline uint64_t PrefixParity(uint64_t bits) noexcept {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// Set bits, without relying on a popcount instruction (not in the x86-64 baseline).
inline uint64_t CountBits(uint64_t bits) noexcept {
  bits -= (bits >> 1) & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return (bits * 0x0101010101010101u) >> 56;
}

}  // namespace detail

inline void SequentialFloatSum::Add64(const __m128i (&samples)[kGroupVectors]) noexcept {
  if (value_ >= fastLimit_ && !Retune()) [[unlikely]] {
    AddOneByOne(samples);
    return;
  }
  __m128i unitSums = _mm_setzero_si128();  // in two 64-bit halves
  if (shift_ == 0) {
#pragma GCC unroll 4
    for (const __m128i& lanes : samples) {
      unitSums = _mm_add_epi64(unitSums, _mm_sad_epu8(lanes, _mm_setzero_si128()));
    }
    value_ += detail::LaneTotal(unitSums);
    return;
  }
  uint64_t ties = 0;      // lane i: bit i
  uint64_t parities = 0;  // parity of each lane's units
#pragma GCC unroll 4
  for (int v = 0; v < kGroupVectors; ++v) {
    const __m128i q =
        _mm_and_si128(_mm_srl_epi16(samples[v], binade_.shiftCount), binade_.quotientMask);
    const __m128i r = _mm_and_si128(samples[v], binade_.remainderMask);
    const __m128i roundsUp = _mm_cmpgt_epi8(r, binade_.half);  // r < 128: signed compare is exact
    const __m128i units = _mm_sub_epi8(q, roundsUp);  // ties without their extra unit
    unitSums = _mm_add_epi64(unitSums, _mm_sad_epu8(units, _mm_setzero_si128()));
    ties |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(r, binade_.half)))) << (16 * v);
    // Bit 0 of each byte to bit 7, where movemask reads it.
    parities |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_slli_epi16(units, 7)))) << (16 * v);
  }
  // Parity of the units from the group start through each lane.
  const uint64_t parity = detail::PrefixParity(parities);
  // Bit t set where the tie before tie t (within the group) has parity 1: adding bit t+1 for
  // each such tie to the non-tie lanes carries through them up to the next tie.
  const uint64_t previousOdd = ~ties + ((parity & ties) << 1);
  // With the bit at the group start 0, a tie's extra unit is its segment's parity.
  const uint64_t extra = (parity ^ previousOdd) & ties;
  // With that bit 1, only the first tie's extra unit changes.
  const uint64_t firstTie = ties & (0 - ties);
  const int64_t fromOdd = firstTie == 0 ? 0 : (extra & firstTie) != 0 ? -1 : 1;
  const bool odd = ((value_ >> shift_) & 1) != 0;
  const uint64_t units =
      detail::LaneTotal(unitSums) + detail::CountBits(extra) + uint64_t(odd ? fromOdd : 0);
  value_ += units << shift_;
}

#endif  // __SSE2__

}  // namespace orvel::textbin
