// The identifier lists of the device settings file come from a file any administrator edits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/device/device_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = orvel::device::parseIdList(text);
  // Every identifier comes from a token of its own: at least "0" and a separator each.
  if (ids.size() > size / 2 + 1) std::abort();
  return 0;
}
