// The device description QDX450_GetScannerAbility hands out.
#pragma once

#include "orv450.h"

namespace orvel::device {

// Writes every field but the last byte, which stays as the caller left it.
void fillScannerAbility(ScannerAbility& ability);

}  // namespace orvel::device
