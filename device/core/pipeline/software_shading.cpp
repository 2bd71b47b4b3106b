/*
 * Corrects raw scan lines by table look-ups. correctInto checks the line geometry and picks each
 * channel's white, black and tone arrays. It then fetches the shared division table and maps every
 * sample through correctSample; correct is the in-place form. The division table is built once per
 * object and kept in division_ until release, so later pages reuse it.
 */
#include "core/pipeline/software_shading.h"

#include <algorithm>
#include <new>

namespace orvel::device {
namespace {

// One channel's levels and tone table.
struct Correction {
  const uint8_t* white;
  const uint8_t* black;
  const uint8_t* tone;
};

// Subtracting min(v, black) floors the result at 0 instead of wrapping. For example, v 100, black
// 20 and white 200 give 80, division row 200 gives 80 * 250 / 200 = 100, and the result is
// tone[100].
inline uint8_t correctSample(uint8_t v, uint8_t black, const uint8_t* divisionRow,
                             const uint8_t* tone) {
  const uint8_t darkened = static_cast<uint8_t>(v - std::min(v, black));
  return tone[divisionRow[darkened]];
}

}  // namespace

const SoftwareShading::DivisionTable* SoftwareShading::divisionTable() {
  if (!division_) {
    // A failed allocation yields nullptr instead of an exception, and correctInto turns that into
    // a false return. A later call tries to build the table again.
    std::unique_ptr<DivisionTable> table(new (std::nothrow) DivisionTable);
    if (!table) return nullptr;
    for (unsigned w = 0; w < 256; ++w)
      for (unsigned v = 0; v < 256; ++v)
        (*table)[w][v] = w == 0 ? 0 : static_cast<uint8_t>(std::min(v * 250 / w, 255u));
    division_ = std::move(table);
  }
  return division_.get();
}

void SoftwareShading::correct(std::span<uint8_t> block, uint32_t pixels, uint32_t lineCount,
                              uint32_t bitsPerPixel, uint32_t channel,
                              const ShadingArrays& levels, const ToneTables& tones) {
  correctInto(block, block, pixels, lineCount, bitsPerPixel, channel, levels, tones);
}

bool SoftwareShading::correctInto(std::span<const uint8_t> source,
                                  std::span<uint8_t> destination, uint32_t pixels,
                                  uint32_t lineCount, uint32_t bitsPerPixel, uint32_t channel,
                                  const ShadingArrays& levels, const ToneTables& tones) {
  // Every check, including the channel switch and the table allocation, comes before the first
  // write, so a false return leaves destination untouched.
  if (pixels > kSensorPixels || (bitsPerPixel != 8 && bitsPerPixel != 24)) return false;
  const std::size_t lineBytes = std::size_t{pixels} * (bitsPerPixel / 8);
  const std::size_t bytes = lineBytes * lineCount;
  if (source.size() < bytes || destination.size() < bytes) return false;

  Correction colours[3] = {
      {levels.white[0].data(), levels.black[0].data(), tones.red.data()},
      {levels.white[1].data(), levels.black[1].data(), tones.green.data()},
      {levels.white[2].data(), levels.black[2].data(), tones.blue.data()},
  };
  // Stays zeroed for 24-bit data; only the 8-bit loop reads it.
  Correction single{};
  if (bitsPerPixel == 8) {
    switch (static_cast<ShadingChannel>(channel)) {
      case ShadingChannel::Green:
        single = {levels.white[1].data(), levels.black[1].data(), tones.red.data()};
        break;
      case ShadingChannel::Red:
        single = {levels.white[0].data(), levels.black[0].data(), tones.green.data()};
        break;
      case ShadingChannel::Blue:
        single = colours[2];
        break;
      default:
        return false;
    }
  }
  const DivisionTable* division = divisionTable();
  if (division == nullptr) return false;

  for (uint32_t line = 0; line < lineCount; ++line) {
    const uint8_t* in = source.data() + line * lineBytes;
    // Source and destination use the same offset for each line, so when they are one block, each
    // sample is read before its own slot is overwritten.
    uint8_t* out = destination.data() + line * lineBytes;
    if (bitsPerPixel == 24) {
      for (uint32_t j = 0; j < pixels; ++j, in += 3, out += 3) {
        for (int c = 0; c < 3; ++c) {
          const Correction& k = colours[c];
          out[c] = correctSample(in[c], k.black[j], (*division)[k.white[j]].data(), k.tone);
        }
      }
    } else {
      for (uint32_t j = 0; j < pixels; ++j)
        out[j] = correctSample(in[j], single.black[j], (*division)[single.white[j]].data(),
                               single.tone);
    }
  }
  return true;
}

}  // namespace orvel::device
