// Finding and undoing the turn of a card in a scanned image: the pieces of libalignit.so, apart
// so that tests and the benchmark can reach each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace alignit {

// A non-owning view of top-down pixel rows; `channels` is 1 (grey) or 3 (colour).
struct ImageView {
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  std::ptrdiff_t stride = 0;
  int channels = 1;
  const uint8_t* row(int32_t y) const { return data + y * stride; }
};

// Largest turn the library corrects (a card found at 15.1 degrees is a card at 15 measured a
// little off, so the limit has a margin of the search's step), and the smallest worth an
// interpolation.
inline constexpr double kMaxDegrees = 15.25;
inline constexpr double kMinDegrees = 0.05;

enum class Basis { None, Edges, Structure };

struct Skew {
  Basis basis = Basis::None;  // None: no angle found with confidence
  double degrees = 0.0;       // counter-clockwise as the image is shown
  // The dark paper path around the card, per channel, when some of it is visible.
  bool backgroundSeen = false;
  std::array<uint8_t, 3> background{};
};

// The card's turn within +-20 degrees (beyond kMaxDegrees it is found but not corrected): from
// its edges against the dark background where they show, else from straight structure.
Skew DetectSkew(const ImageView& image);

// Turns the image clockwise by `degrees` about its centre, in place (rows of `width` pixels,
// bytes past them untouched), with bilinear interpolation; uncovered pixels get `fill`.
// False when the work copy cannot be allocated (the image is then unchanged).
bool RotateInPlace(uint8_t* data, int32_t width, int32_t height, std::ptrdiff_t stride,
                   int channels, double degrees, const std::array<uint8_t, 3>& fill);

// Bytes a pixel takes in the rotation's work copy: colour pixels get a fourth, unused byte, so
// that a pixel and its right neighbour are one 64-bit load.
inline constexpr int WorkPixelBytes(int channels) { return channels == 3 ? 4 : 1; }

// One output run of the rotation: pixels [0, count) of `out` (`channels` bytes each) from the
// padded work copy (WorkPixelBytes each), the first at source position (x, y) in 16.16 fixed
// point, each next one (dx, dy) further. The copy has `sourceStride` bytes a row and room for
// every position the run reaches plus its right and lower neighbour, and 16 bytes more at its
// end. Exactly the same bytes from every instruction-set path.
struct Run {
  const uint8_t* source;
  std::ptrdiff_t sourceStride;
  int32_t x, y, dx, dy;
  int32_t count;
};
void InterpolateRun(const Run& run, int channels, uint8_t* out) noexcept;
void InterpolateRunScalar(const Run& run, int channels, uint8_t* out) noexcept;
#ifdef __x86_64__
bool HasAvx2() noexcept;
void InterpolateRunAvx2(const Run& run, int channels, uint8_t* out) noexcept;
#endif

// A colour row into the work copy's four-byte pixels (the fourth byte 0).
void ExpandColourRow(const uint8_t* from, uint8_t* to, int32_t width) noexcept;
void ExpandColourRowScalar(const uint8_t* from, uint8_t* to, int32_t width) noexcept;
#ifdef __x86_64__
void ExpandColourRowAvx2(const uint8_t* from, uint8_t* to, int32_t width) noexcept;
#endif

}  // namespace alignit
