// Fixed-point numbers as TWAIN carries them (a signed whole part and a 1/65536 fraction), and
// the 32-bit reals the source keeps its values in.
#pragma once

#include <cstdint>
#include <limits>

#include "orvel/twain/twain.h"

namespace orvel::twain {

// x * 65536 + 0.5 truncated toward zero; the whole part is the arithmetic upper half. Formed in
// double: a float cannot hold the half step of values beyond 128. Values beyond what a TW_FIX32
// holds (about +-32768) saturate instead of wrapping.
inline TW_FIX32 FloatToFix32(float x) {
  const double scaled = static_cast<double>(x) * 65536.0 + 0.5;
  int32_t v;
  if (!(scaled > -2147483648.0))  // also NaN
    v = scaled < 0 ? std::numeric_limits<int32_t>::min() : 0;
  else if (scaled >= 2147483647.0)
    v = std::numeric_limits<int32_t>::max();
  else
    v = static_cast<int32_t>(scaled);
  TW_FIX32 f;
  f.Whole = static_cast<TW_INT16>(v >> 16);
  f.Frac = static_cast<TW_UINT16>(v & 0xffff);
  return f;
}

inline float Fix32ToFloat(TW_FIX32 f) {
  return static_cast<float>(f.Whole) + static_cast<float>(f.Frac) / 65536.0f;
}

}  // namespace orvel::twain
