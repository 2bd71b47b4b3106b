// Capability values as the source stores them: in the slot's item type, except that fixed-point
// numbers are kept as 32-bit reals and a frame as four reals (inches). Stored values compare byte
// for byte, as enumeration positions are found.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "orvel/twain/twain.h"

namespace orvel::twain {

struct CapValue {
  std::array<uint8_t, 34> bytes{};

  static CapValue u16(uint16_t v) {
    CapValue c;
    std::memcpy(c.bytes.data(), &v, sizeof v);
    return c;
  }
  static CapValue i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
  static CapValue u32(uint32_t v) {
    CapValue c;
    std::memcpy(c.bytes.data(), &v, sizeof v);
    return c;
  }
  static CapValue real(float v) {
    CapValue c;
    std::memcpy(c.bytes.data(), &v, sizeof v);
    return c;
  }
  static CapValue frame(float left, float top, float right, float bottom) {
    CapValue c;
    const float f[4] = {left, top, right, bottom};
    std::memcpy(c.bytes.data(), f, sizeof f);
    return c;
  }
  static CapValue text(std::string_view s) {
    CapValue c;
    std::memcpy(c.bytes.data(), s.data(), std::min<std::size_t>(s.size(), 33));
    return c;
  }

  uint16_t asU16() const {
    uint16_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  float asReal() const {
    float v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  float frameEdge(int i) const {  // 0 left, 1 top, 2 right, 3 bottom
    float v;
    std::memcpy(&v, bytes.data() + 4 * i, sizeof v);
    return v;
  }
  void setFrameEdge(int i, float v) { std::memcpy(bytes.data() + 4 * i, &v, sizeof v); }
};

// Bytes one item takes in a container, and in storage: 1, 2, 4, 16 (frame) or 34 (strings);
// 0 for an unknown type.
std::size_t itemSize(TW_UINT16 itemType);
bool isStringType(TW_UINT16 itemType);
bool sameValue(TW_UINT16 itemType, const CapValue& a, const CapValue& b);

}  // namespace orvel::twain
