// Capability containers as the application receives and hands them in. Blocks the source builds
// come from calloc and belong to the application afterwards. Blocks the application hands in
// are read only within their allocated size (the manager's convention makes every handle a
// malloc block), so a short or malformed container is refused instead of read past.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "cap_values.h"

namespace orvel::twain {

// Each returns the new block, or nullptr when it cannot be allocated.
void* buildOneValue(TW_UINT16 itemType, const CapValue& value);
void* buildEnumeration(TW_UINT16 itemType, std::span<const CapValue> items, uint32_t currentIndex,
                       uint32_t defaultIndex);
void* buildArray(TW_UINT16 itemType, std::span<const CapValue> items);
// `limits` is minimum, maximum, step.
void* buildRange(TW_UINT16 itemType, std::span<const CapValue> limits, const CapValue& def,
                 const CapValue& current);

// The application's one-value: nullopt when the block is missing or too short for its item,
// its item type differs from `itemType`, or a string has no terminator in its 34 bytes.
std::optional<CapValue> readOneValue(const void* handle, TW_UINT16 itemType);

}  // namespace orvel::twain
