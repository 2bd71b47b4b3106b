// Inner loops shared by the file object and the line and page operations. Each has a plain
// scalar form that states the arithmetic; the vector forms give the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel::imaging::detail {

// Exchanges bytes 0 and 2 of each of `pixels` 3-byte pixels in place.
void swapRedBlue(std::uint8_t* data, std::size_t pixels);

// grey[x] = (in[3x] + in[3x+1] + in[3x+2]) div 3 for x < pixels. `grey` may be `in` itself (the
// output then overwrites the consumed front of the input).
void colorToGray24(const std::uint8_t* in, std::uint8_t* grey, std::size_t pixels);
void colorToGray24Scalar(const std::uint8_t* in, std::uint8_t* grey, std::size_t pixels);

// Packs a grey line into one bit per pixel, most significant bit first. The 8 bytes of
// `pattern` are the comparison levels of pixel columns x mod 8. With `pixelAbove` a bit is set
// when pixel > level (threshold conversion), otherwise when pixel < level (dither, and the
// page conversion where dark pixels become set bits). Writes (pixels + 7) div 8 bytes; bits
// past `pixels` in the last byte are 0.
void packBits(const std::uint8_t* grey, std::uint8_t* packed, std::size_t pixels,
              const std::array<std::uint8_t, 8>& pattern, bool pixelAbove);
void packBitsScalar(const std::uint8_t* grey, std::uint8_t* packed, std::size_t pixels,
                    const std::array<std::uint8_t, 8>& pattern, bool pixelAbove);

}  // namespace orvel::imaging::detail
