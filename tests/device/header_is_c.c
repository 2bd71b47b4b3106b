/* orv450.h must stay valid C: callers written in C include it too. */
#include "orv450.h"

int orv450RecordSizesSeenFromC(void) {
  QDX450_GetScannerAbilityFn ability = 0;
  QDX450_CreateGammaTableFn gamma = 0;
  (void)ability;
  (void)gamma;
  return (int)(sizeof(ScanParameter) * 1000 + sizeof(ScannerAbility));
}
