#include "pixel_kernels.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstring>
#include <utility>

namespace orvel::imaging::detail {

namespace {

// SSSE3 (byte shuffles) is not part of the x86-64 baseline; the vector forms that need it are
// compiled for it separately and chosen once at run time.
bool hasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Masks for 48-byte groups (16 pixels): output part k takes its bytes from input parts k - 1,
// k and k + 1, through one shuffle mask per input part (-128 where the part has no byte).
struct SwapMasks {
  __m128i fromPart[3][3];  // [output part][input part]
};

__attribute__((target("ssse3"))) SwapMasks makeSwapMasks() {
  SwapMasks m;
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      alignas(16) std::int8_t bytes[16];
      for (int i = 0; i < 16; ++i) {
        const int at = 16 * out + i;
        const int from = at - at % 3 + (2 - at % 3) - 16 * in;  // byte 0 <-> byte 2 of a pixel
        bytes[i] = (from >= 0 && from < 16) ? static_cast<std::int8_t>(from) : std::int8_t{-128};
      }
      m.fromPart[out][in] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
  }
  return m;
}

__attribute__((target("ssse3"))) std::size_t swapRedBlueSsse3(std::uint8_t* data,
                                                              std::size_t pixels) {
  static const SwapMasks masks = makeSwapMasks();
  std::size_t p = 0;
  for (; p + 16 <= pixels; p += 16) {
    auto* at = reinterpret_cast<__m128i*>(data + 3 * p);
    const __m128i v[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1), _mm_loadu_si128(at + 2)};
    __m128i out[3];
    for (int k = 0; k < 3; ++k) {
      out[k] = _mm_shuffle_epi8(v[k], masks.fromPart[k][k]);
      if (k > 0)
        out[k] = _mm_or_si128(out[k], _mm_shuffle_epi8(v[k - 1], masks.fromPart[k][k - 1]));
      if (k < 2)
        out[k] = _mm_or_si128(out[k], _mm_shuffle_epi8(v[k + 1], masks.fromPart[k][k + 1]));
    }
    for (int k = 0; k < 3; ++k) _mm_storeu_si128(at + k, out[k]);
  }
  return p;
}

// Per channel c, three masks that gather byte 3p + c of a 48-byte group of 16 pixels from the
// group's first, second and third 16-byte part.
struct GatherMasks {
  __m128i part[3][3];
};

__attribute__((target("ssse3"))) GatherMasks makeGatherMasks() {
  GatherMasks m;
  for (int c = 0; c < 3; ++c) {
    for (int part = 0; part < 3; ++part) {
      alignas(16) std::int8_t bytes[16];
      for (int p = 0; p < 16; ++p) {
        const int at = 3 * p + c - 16 * part;
        bytes[p] = (at >= 0 && at < 16) ? static_cast<std::int8_t>(at) : std::int8_t{-128};
      }
      m.part[c][part] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
  }
  return m;
}

__attribute__((target("ssse3"))) std::size_t colorToGray24Ssse3(const std::uint8_t* in,
                                                                std::uint8_t* grey,
                                                                std::size_t pixels) {
  static const GatherMasks masks = makeGatherMasks();
  const __m128i zero = _mm_setzero_si128();
  // (sum * 43691) >> 17 equals sum div 3 for every sum of three bytes (0..765).
  const __m128i third = _mm_set1_epi16(static_cast<short>(43691));
  std::size_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const std::uint8_t* src = in + 3 * x;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    __m128i lo = zero;
    __m128i hi = zero;
    for (int c = 0; c < 3; ++c) {
      const __m128i ch = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, masks.part[c][0]),
                                                   _mm_shuffle_epi8(v1, masks.part[c][1])),
                                      _mm_shuffle_epi8(v2, masks.part[c][2]));
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(ch, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(ch, zero));
    }
    lo = _mm_srli_epi16(_mm_mulhi_epu16(lo, third), 1);
    hi = _mm_srli_epi16(_mm_mulhi_epu16(hi, third), 1);
    // All 48 input bytes are in registers before the store, so writing in place is safe.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), _mm_packus_epi16(lo, hi));
  }
  return x;
}

// Reverses the bit order inside each byte, so pixel 8j (bit 0 of a movemask byte) lands in
// bit 7 of packed byte j.
inline std::uint64_t reverseBitsInBytes(std::uint64_t m) {
  m = ((m >> 1) & 0x5555555555555555ull) | ((m & 0x5555555555555555ull) << 1);
  m = ((m >> 2) & 0x3333333333333333ull) | ((m & 0x3333333333333333ull) << 2);
  m = ((m >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((m & 0x0F0F0F0F0F0F0F0Full) << 4);
  return m;
}

template <bool kPixelAbove>
std::size_t packBitsSse2(const std::uint8_t* grey, std::uint8_t* packed, std::size_t pixels,
                         const std::array<std::uint8_t, 8>& pattern) {
  // Unsigned comparison through the signed one: flip the top bit of both sides.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  std::uint8_t twice[16];
  std::memcpy(twice, pattern.data(), 8);
  std::memcpy(twice + 8, pattern.data(), 8);
  const __m128i levels =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(twice)), bias);
  std::size_t x = 0;
  for (; x + 64 <= pixels; x += 64) {
    std::uint64_t bits = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i v =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x + 16 * q)), bias);
      const __m128i set = kPixelAbove ? _mm_cmpgt_epi8(v, levels) : _mm_cmpgt_epi8(levels, v);
      bits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(set)))
              << (16 * q);
    }
    bits = reverseBitsInBytes(bits);
    std::memcpy(packed + x / 8, &bits, 8);  // little-endian: byte j holds pixels 8j..8j+7
  }
  return x;
}

}  // namespace

void swapRedBlue(std::uint8_t* data, std::size_t pixels) {
  std::size_t p = hasSsse3() ? swapRedBlueSsse3(data, pixels) : 0;
  for (; p < pixels; ++p) std::swap(data[3 * p], data[3 * p + 2]);
}

void colorToGray24Scalar(const std::uint8_t* in, std::uint8_t* grey, std::size_t pixels) {
  for (std::size_t x = 0; x < pixels; ++x) {
    const unsigned sum = in[3 * x] + in[3 * x + 1] + in[3 * x + 2];
    grey[x] = static_cast<std::uint8_t>(sum / 3);
  }
}

void colorToGray24(const std::uint8_t* in, std::uint8_t* grey, std::size_t pixels) {
  const std::size_t done = hasSsse3() ? colorToGray24Ssse3(in, grey, pixels) : 0;
  colorToGray24Scalar(in + 3 * done, grey + done, pixels - done);
}

void packBitsScalar(const std::uint8_t* grey, std::uint8_t* packed, std::size_t pixels,
                    const std::array<std::uint8_t, 8>& pattern, bool pixelAbove) {
  std::memset(packed, 0, (pixels + 7) / 8);
  for (std::size_t x = 0; x < pixels; ++x) {
    const std::uint8_t level = pattern[x & 7];
    const bool set = pixelAbove ? grey[x] > level : grey[x] < level;
    if (set) packed[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
  }
}

void packBits(const std::uint8_t* grey, std::uint8_t* packed, std::size_t pixels,
              const std::array<std::uint8_t, 8>& pattern, bool pixelAbove) {
  const std::size_t done = pixelAbove ? packBitsSse2<true>(grey, packed, pixels, pattern)
                                      : packBitsSse2<false>(grey, packed, pixels, pattern);
  // done is a multiple of 64, so the rest starts on a byte and on pattern column 0.
  packBitsScalar(grey + done, packed + done / 8, pixels - done, pattern, pixelAbove);
}

}  // namespace orvel::imaging::detail
