// Fuzzes the licence-data parser on an exact-size copy of the input (so the sanitizers see any
// read past it) and both ways of writing a parsed record, whose text must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "aamva.h"

namespace {

bool ValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const orvel::barcode::AamvaRecord record = orvel::barcode::ParseAamva({copy.get(), size});
  if (record.parsed()) {
    if (!ValidUtf8(orvel::barcode::FormatCardholder(record)) ||
        !ValidUtf8(orvel::barcode::FormatElements(record))) {
      std::abort();
    }
  }
  return 0;
}
