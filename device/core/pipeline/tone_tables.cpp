#include "core/pipeline/tone_tables.h"

#include <span>

#include "core/pipeline/response_curves.h"
#include "orvel/imaging/line_ops.h"

namespace orvel::device {
namespace {

ToneTable toneTable(const ScanTone& tone, const std::array<uint8_t, 256>& response) {
  ToneTable curve{};
  // The record holds the values as signed words; the curve builder takes highlight, shadow and
  // gamma as unsigned words, bit for bit.
  imaging::CreateGammaTable(std::span<uint8_t, 256>(curve), tone.brightness, tone.contrast,
                            static_cast<uint16_t>(tone.highlight),
                            static_cast<uint16_t>(tone.shadow), static_cast<uint16_t>(tone.gamma));
  ToneTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = response[curve[i]];
  return table;
}

}  // namespace

ToneTables buildToneTables(const ScanParameter& parameter) {
  return {.red = toneTable(parameter.red, kResponseRed),
          .green = toneTable(parameter.green, kResponseGreen),
          .blue = toneTable(parameter.blue, kResponseBlue)};
}

}  // namespace orvel::device
