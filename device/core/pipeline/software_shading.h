// Software shading: per-pixel black and white correction of raw sensor lines, followed by the
// page's tone tables. Every step is a table look-up: a sample v of pixel j becomes
//   tone[division[v - min(v, black[j])][white[j]]]
// where division[v][w] = min(v * 250 / w, 255) and division[v][0] = 0, so a sample darker than
// its black level becomes 0 and a pixel without a white level stays black.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/pipeline/tone_tables.h"

namespace orvel::device {

// Sensor pixels of a 600 dpi line; the shading arrays have one entry per pixel of the window.
inline constexpr std::size_t kSensorPixels = 2464;

// The current window's shading levels, prepared by the calibration load. Index 0 is the first
// pixel of the window. Colours are red, green, blue.
struct ShadingArrays {
  using Levels = std::array<uint8_t, kSensorPixels>;
  std::array<Levels, 3> white;  // white level minus black level, at most 255
  std::array<Levels, 3> black;
};

// Which colour a one-channel scan was taken from, as the caller's grey channel numbers them.
// A grey scan of the green channel is shaded with green's levels but toned with the red table,
// and one of the red channel with red's levels and the green table: the caller's grey tone
// settings live in the first tone block of the parameters.
enum class ShadingChannel : uint32_t { Green = 0, Red = 1, Blue = 2 };

class SoftwareShading {
 public:
  using DivisionTable = std::array<std::array<uint8_t, 256>, 256>;

  // Corrects `lineCount` lines of `pixels` pixels in place. bitsPerPixel 24: red, green, blue
  // samples, each with its own colour; 8: one channel chosen by `channel`. Other depths or
  // channels, more pixels than the arrays hold, or a block too short for the lines leave the
  // data unchanged; so does a division table that cannot be allocated.
  void correct(std::span<uint8_t> block, uint32_t pixels, uint32_t lineCount,
               uint32_t bitsPerPixel, uint32_t channel, const ShadingArrays& levels,
               const ToneTables& tones);
  // The same, reading the raw lines from `source` and writing the corrected ones to
  // `destination` (the two may be the same block, not otherwise overlap). Returns false, with
  // `destination` untouched, where `correct` would leave the data unchanged.
  bool correctInto(std::span<const uint8_t> source, std::span<uint8_t> destination,
                   uint32_t pixels, uint32_t lineCount, uint32_t bitsPerPixel, uint32_t channel,
                   const ShadingArrays& levels, const ToneTables& tones);

  // Releases the division table (the null-block call of the page stop).
  void release() { division_.reset(); }
  bool hasDivisionTable() const { return division_ != nullptr; }

  // Built on first use, indexed [white][sample] so that one pixel's row is contiguous.
  const DivisionTable* divisionTable();

 private:
  std::unique_ptr<DivisionTable> division_;
};

}  // namespace orvel::device
