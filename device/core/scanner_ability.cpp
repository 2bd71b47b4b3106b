#include "core/scanner_ability.h"

#include <cstring>
#include <string_view>

namespace orvel::device {
namespace {

// Copies the text and its terminating zero; the bytes after it stay as they were.
template <std::size_t N>
void putText(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

void fillScannerAbility(ScannerAbility& ability) {
  putText(ability.vendor, "Bramco");
  putText(ability.model, "K9 2.0");
  putText(ability.version, "0.0.0.1");
  putText(ability.interfaceType, "USB");
  putText(ability.serial, "Unknow");
  ability.maxWidth = 410;   // 1/100 inch
  ability.maxLength = 900;  // 1/100 inch
  ability.opticalXDpi = 600;
  ability.opticalYDpi = 600;
  ability.maxDpi = 600;
  ability.reserved70 = 0;
}

}  // namespace orvel::device
