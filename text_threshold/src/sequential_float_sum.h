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
// parities fit in 64-bit words. The vector part of a group addition is in sample_kernels.inc.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orvel::textbin {

class SequentialFloatSum {
 public:
  static constexpr size_t kGroupSize = 64;  // one bit a lane in a 64-bit word

  void Add(uint8_t sample) noexcept {
    float sum = static_cast<float>(value_);
    sum += static_cast<float>(sample);
    value_ = static_cast<uint64_t>(sum);
  }

  float Value() const noexcept { return static_cast<float>(value_); }

#ifdef __SSE2__
  // A binade in which a whole group can be added: its float spacing 2^shift (0: below 2^24,
  // where sums are exact) and byte-lane constants for it.
  struct Binade {
    int shift = 0;
    __m128i shiftCount{};
    __m128i quotientMask{};  // what a 16-bit shift by `shift` leaves of each byte
    __m128i remainderMask{};
    __m128i half{};  // half the float spacing
  };

  // The binade the next kGroupSize samples stay in, or null when they may cross into the next
  // one (or the sum is past 2^31): such a group is added with AddEach.
  const Binade* GroupBinade() noexcept {
    return value_ < fastLimit_ || Retune() ? &binade_ : nullptr;
  }
  // Adds units of the group binade's spacing.
  void AddUnits(uint64_t units) noexcept { value_ += units << binade_.shift; }
  // The sum's last significand bit in the group binade.
  bool LastBitOdd() const noexcept { return ((value_ >> binade_.shift) & 1) != 0; }
  // Adds kGroupSize samples one at a time.
  void AddEach(const uint8_t* samples) noexcept;

  // The extra units of a group's ties, bit i of each word describing lane i: `ties` the tie
  // lanes, `parities` the parity of each lane's units without the extra one.
  static uint64_t TieUnits(uint64_t ties, uint64_t parities, bool lastBitOdd) noexcept;
#endif

 private:
  // The accumulator holds whole numbers only, each exactly representable as a float.
  uint64_t value_ = 0;
#ifdef __SSE2__
  bool Retune() noexcept;

  // While value_ < fastLimit_, any kGroupSize samples keep every partial sum inside binade_.
  uint64_t fastLimit_ = 0;
  Binade binade_;
#endif
};

#ifdef __SSE2__

namespace detail {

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

inline uint64_t SequentialFloatSum::TieUnits(uint64_t ties, uint64_t parities,
                                             bool lastBitOdd) noexcept {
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
  return detail::CountBits(extra) + uint64_t(lastBitOdd ? fromOdd : 0);
}

#endif  // __SSE2__

}  // namespace orvel::textbin
