// Ini text is outside input: any bytes must look up and rewrite without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string value;
  for (const char* key : {"Resolution", "usb", "vendor", ""}) {
    if (orvel::platform::profileLookup(text, "Scan", key, value)) {
      int32_t n = 0;
      orvel::platform::profileParseInt(value, n);
    }
  }
  return 0;
}
