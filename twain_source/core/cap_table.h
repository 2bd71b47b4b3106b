// The capability table: 43 slots searched in order by id, 42 filled at open, and the storage of
// their values, which lives as long as the module so that values set during one open survive
// into the next.
#pragma once

#include <array>
#include <cstdint>

#include "cap_values.h"
#include "orv450.h"

namespace orvel::twain {

// Ids of the bit-depth slots; ICAP_BITDEPTH is served by the one of the current pixel type.
inline constexpr TW_UINT16 kBitDepthSlotBase = 0x9000;

// Operation sets.
inline constexpr uint32_t kOpsAll =
    TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET;               // 31
inline constexpr uint32_t kOpsReadOnly = TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;  // 13
inline constexpr uint32_t kOpsNoSet = kOpsAll & ~TWQC_SET;                              // 29

struct CapEntry {
  TW_UINT16 id = 0;
  TW_UINT16 itemType = 0;
  TW_UINT16 getContainer = 0;    // answered to MSG_GET
  TW_UINT16 valueContainer = 0;  // answered to MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET
  uint32_t supportedOps = 0;
  const CapValue* allowed = nullptr;  // for a range: minimum, maximum, step
  uint32_t allowedCount = 0;
  CapValue* defaultValue = nullptr;
  CapValue* currentValue = nullptr;
  uint32_t valueCount = 0;  // 1, or the list length of an array slot
};

inline constexpr std::size_t kSupportedCapCount = 40;
inline constexpr std::size_t kCapSlots = 43;

// Every stored value of the table, initialised to the values of the first open.
struct CapStorage {
  CapStorage();
  struct Values {
    CapValue def;
    CapValue cur;
  };
  std::array<CapValue, kSupportedCapCount> supportedDefault;
  std::array<CapValue, kSupportedCapCount> supportedCurrent;
  Values feederEnabled, pixelFlavor, xferMech, planarChunky, compression, units, deviceOnline,
      autoFeed, feederLoaded, autoBright, brightness, contrast, highlight, orientation, shadow,
      scaling, bitDepthBw, bitDepthGray, bitDepthRgb, pixelType, bitDepthReduction, bitOrder,
      threshold, halftones, frames, maxFrames, supportedSizes, xNative, yNative, resolution,
      xferCount, fileFormat, undefinedSize, indicators, uiControllable, minHeight, minWidth;
  CapValue physicalWidth[2];  // default, current
  CapValue physicalHeight[2];
  CapValue physicalWidthAllowed;
  CapValue physicalHeightAllowed;
};

class CapTable {
 public:
  // Fills the 42 slots; the physical size and the frame's right and bottom come from `ability`.
  void build(const ScannerAbility& ability, CapStorage& storage);
  // Empties every slot; the stored values stay.
  void clear() { slots_ = {}; }
  // The first slot with this id, or nullptr.
  CapEntry* find(TW_UINT16 id);

 private:
  std::array<CapEntry, kCapSlots> slots_{};
};

}  // namespace orvel::twain
