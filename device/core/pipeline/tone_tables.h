// The three tone tables of a page: the caller's tone curve of each colour followed by the
// sensor's response curve of that colour. Software shading applies them as its last step.
#pragma once

#include <array>
#include <cstdint>

#include "orv450.h"

namespace orvel::device {

using ToneTable = std::array<uint8_t, 256>;

struct ToneTables {
  ToneTable red;
  ToneTable green;
  ToneTable blue;
};

// tone[i] = response[curve[i]], curve built from the colour's brightness, contrast, highlight,
// shadow and gamma fields.
ToneTables buildToneTables(const ScanParameter& parameter);

}  // namespace orvel::device
