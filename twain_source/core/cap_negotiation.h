// The six capability messages on the capability table, and the ties of a few capabilities to the
// settings file, through which they reach the scan.
#pragma once

#include <cstdint>

#include "cap_table.h"

namespace orvel::twain {

// The platform's multiply-then-divide: a * b / c through 64 bits, rounded half away from zero;
// -1 when c is 0 or the result does not fit.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// "Mode" of the settings file as a pixel type: 0 black-and-white, 1 grey, anything else colour.
TW_UINT16 pixelTypeFromFile();

struct CapResult {
  TW_UINT16 returnCode;
  TW_UINT16 conditionCode;
};

class CapNegotiator {
 public:
  CapNegotiator(CapTable& table, CapStorage& storage) : table_(table), storage_(storage) {}

  // `oldApplication`: the application speaks protocol 1.5 or older and knows only TWCC_BADCAP
  // for capability refusals.
  CapResult handle(TW_UINT16 msg, TW_CAPABILITY* cap, bool oldApplication);

  // Reads the pixel type from the settings file into ICAP_PIXELTYPE's current value.
  TW_UINT16 CurrentPixelType();

 private:
  TW_UINT16 dispatch(TW_UINT16 msg, CapEntry& slot, TW_CAPABILITY& cap);
  TW_UINT16 get(CapEntry& slot, TW_CAPABILITY& cap);
  TW_UINT16 answerValue(const CapEntry& slot, const CapValue* values, TW_CAPABILITY& cap);
  TW_UINT16 set(CapEntry& slot, TW_CAPABILITY& cap);
  void refreshFromFile(CapEntry& slot);
  void writeToFile(const CapEntry& slot, const CapValue& value, bool reset);

  CapTable& table_;
  CapStorage& storage_;
};

}  // namespace orvel::twain
