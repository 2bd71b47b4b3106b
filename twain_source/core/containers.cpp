/*
 * Packs capability values into the memory blocks the application receives, and reads the one-value
 * blocks the application hands in. Each build function allocates a zeroed block with calloc,
 * writes the 16-bit item type first and then the container's fields and items. Reals held as float
 * become TW_FIX32 on the way out and are turned back into floats on the way in. readOneValue
 * bounds every read by the block's usable size.
 */
#include "containers.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fix32.h"

namespace orvel::twain {
namespace {

// Byte offsets of the first item: the item type (2) for a one-value; item type, count, current
// index and default index (2+4+4+4) for an enumeration; item type and count (2+4) for an array.
constexpr std::size_t kOneValueHeader = 2;
constexpr std::size_t kEnumerationHeader = 14;
constexpr std::size_t kArrayHeader = 6;

void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, sizeof v); }
void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, sizeof v); }

uint32_t fix32Bits(float v) {
  const TW_FIX32 f = FloatToFix32(v);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// One item in its list form: its own width, reals as TW_FIX32, strings of at most 32 characters
// in a 34-byte place.
void putListItem(uint8_t* at, TW_UINT16 itemType, const CapValue& v) {
  switch (itemType) {
    case TWTY_FIX32:
      put32(at, fix32Bits(v.asReal()));
      break;
    case TWTY_FRAME:
      for (int i = 0; i < 4; ++i) put32(at + 4 * i, fix32Bits(v.frameEdge(i)));
      break;
    default:
      if (isStringType(itemType)) {
        const auto* text = reinterpret_cast<const char*>(v.bytes.data());
        // strnlen caps the copy at 32 bytes. The place was zeroed by calloc, so the string stays
        // terminated within its 34 bytes.
        std::memcpy(at, text, strnlen(text, 32));
      } else {
        std::memcpy(at, v.bytes.data(), itemSize(itemType));
      }
      break;
  }
}

// An item in a 32-bit field: reals as TW_FIX32, narrower integers zero-extended.
uint32_t wideItem(TW_UINT16 itemType, const CapValue& v) {
  switch (itemSize(itemType)) {
    case 1:
      return v.bytes[0];
    case 2:
      return v.asU16();
    default: {
      // For four-byte items, TWTY_FIX32 is converted, while TWTY_INT32 and TWTY_UINT32 are taken
      // as stored.
      if (itemType == TWTY_FIX32) return fix32Bits(v.asReal());
      uint32_t bits;
      std::memcpy(&bits, v.bytes.data(), sizeof bits);
      return bits;
    }
  }
}

// calloc zeroes every byte that is not written, such as string padding and the high part of a
// narrow one-value item.
void* allocate(std::size_t size) { return std::calloc(1, size); }

}  // namespace

// The item is written as a 32-bit field even for narrow types, so a TW_BOOL true becomes the bytes
// 1, 0, 0, 0. Frames take 16 bytes, and strings their full 34 with the stored zero padding.
void* buildOneValue(TW_UINT16 itemType, const CapValue& value) {
  const std::size_t size = itemSize(itemType);
  auto* block = static_cast<uint8_t*>(allocate(6 + size));
  if (block == nullptr) return nullptr;
  put16(block, itemType);
  uint8_t* item = block + kOneValueHeader;
  if (itemType == TWTY_FRAME) {
    putListItem(item, itemType, value);
  } else if (isStringType(itemType)) {
    std::memcpy(item, value.bytes.data(), 34);
  } else {
    put32(item, wideItem(itemType, value));
  }
  return block;
}

void* buildEnumeration(TW_UINT16 itemType, std::span<const CapValue> items, uint32_t currentIndex,
                       uint32_t defaultIndex) {
  const std::size_t size = itemSize(itemType);
  // For TWTY_UINT16 with three items this is 15 + 3 * 2 = 21 bytes, with the items starting at
  // offset 14.
  auto* block = static_cast<uint8_t*>(allocate(15 + items.size() * size));
  if (block == nullptr) return nullptr;
  put16(block, itemType);
  put32(block + 2, static_cast<uint32_t>(items.size()));
  put32(block + 6, currentIndex);
  put32(block + 10, defaultIndex);
  for (std::size_t i = 0; i < items.size(); ++i)
    putListItem(block + kEnumerationHeader + i * size, itemType, items[i]);
  return block;
}

void* buildArray(TW_UINT16 itemType, std::span<const CapValue> items) {
  const std::size_t size = itemSize(itemType);
  auto* block = static_cast<uint8_t*>(allocate(7 + items.size() * size));
  if (block == nullptr) return nullptr;
  put16(block, itemType);
  put32(block + 2, static_cast<uint32_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    putListItem(block + kArrayHeader + i * size, itemType, items[i]);
  return block;
}

void* buildRange(TW_UINT16 itemType, std::span<const CapValue> limits, const CapValue& def,
                 const CapValue& current) {
  // Minimum, maximum, step, default and current each fill a 32-bit field, at offsets 2, 6, 10, 14
  // and 18. If fewer than three limits are given, the missing ones stay zero.
  auto* block = static_cast<uint8_t*>(allocate(sizeof(TW_RANGE)));
  if (block == nullptr) return nullptr;
  put16(block, itemType);
  for (std::size_t i = 0; i < 3 && i < limits.size(); ++i)
    put32(block + 2 + 4 * i, wideItem(itemType, limits[i]));
  put32(block + 14, wideItem(itemType, def));
  put32(block + 18, wideItem(itemType, current));
  return block;
}

std::optional<CapValue> readOneValue(const void* handle, TW_UINT16 itemType) {
  if (handle == nullptr) return std::nullopt;
  // The block's real extent; nothing beyond it is read.
  const std::size_t extent = malloc_usable_size(const_cast<void*>(handle));
  const auto* block = static_cast<const uint8_t*>(handle);
  // The type check alone needs these 2 bytes.
  if (extent < kOneValueHeader) return std::nullopt;
  uint16_t type;
  std::memcpy(&type, block, sizeof type);
  // A container whose type differs from the slot's is refused, not converted.
  if (type != itemType) return std::nullopt;
  const uint8_t* item = block + kOneValueHeader;
  const std::size_t room = extent - kOneValueHeader;

  CapValue value;
  if (isStringType(itemType)) {
    // The terminator must lie both within 34 bytes and within the block; 40 readable bytes after
    // the header still allow only 34. Longer text is cut to 32 characters.
    const std::size_t scan = std::min<std::size_t>(room, 34);
    const void* end = std::memchr(item, 0, scan);
    if (end == nullptr) return std::nullopt;
    const std::size_t length = static_cast<const uint8_t*>(end) - item;
    std::memcpy(value.bytes.data(), item, std::min<std::size_t>(length, 32));
    return value;
  }
  if (itemType == TWTY_FRAME) {
    if (room < 16) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      TW_FIX32 f;
      std::memcpy(&f, item + 4 * i, sizeof f);
      value.setFrameEdge(i, Fix32ToFloat(f));
    }
    return value;
  }
  const std::size_t size = itemSize(itemType);
  // Integers and TWTY_FIX32 need the full 4-byte Item field, even when only 2 bytes are kept.
  if (size == 0 || room < 4) return std::nullopt;  // the 32-bit Item field must be there
  if (itemType == TWTY_FIX32) {
    TW_FIX32 f;
    std::memcpy(&f, item, sizeof f);
    return CapValue::real(Fix32ToFloat(f));
  }
  // Narrower items sit in the low part of the Item field.
  std::memcpy(value.bytes.data(), item, size);
  return value;
}

}  // namespace orvel::twain
