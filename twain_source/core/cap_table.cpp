/*
 * Builds the capability table from a fixed list of specifications. Each row of kCaps gives an id,
 * an item type, the container answered to MSG_GET, the allowed operations and allowed values, and
 * a member pointer to the def/cur pair in CapStorage that the slot will point at. CapStorage's
 * constructor sets those pairs once. At each open, build() copies the rows into slots in the same
 * order, points the slots at the storage, and fills by hand the three slots whose values are lists
 * or come from the device. find() searches the slots in that order, and itemSize, isStringType and
 * sameValue give the byte rules by which stored values are packed and compared.
 */
#include "cap_table.h"

#include <span>

namespace orvel::twain {
namespace {

using V = CapValue;

// Allowed values, in the order they are answered.
const V kFlavors[] = {V::u16(TWPF_CHOCOLATE), V::u16(TWPF_VANILLA)};
const V kXferMechs[] = {V::u16(TWSX_NATIVE), V::u16(TWSX_FILE), V::u16(TWSX_MEMORY)};
const V kPlanarChunky[] = {V::u16(TWPC_CHUNKY), V::u16(TWPC_PLANAR)};
const V kCompressions[] = {V::u16(TWCP_NONE)};
const V kUnits[] = {V::u16(TWUN_INCHES), V::u16(TWUN_CENTIMETERS), V::u16(TWUN_PIXELS)};
// A range's three values in the order minimum, maximum, step, as CapEntry::allowed expects them;
// brightness and contrast share this one.
const V kToneRange[] = {V::real(-1000.0f), V::real(1000.0f), V::real(1.0f)};
// Shared by highlight, shadow and threshold: 0 to 255 in steps of 1.
const V kLevelRange[] = {V::real(0.0f), V::real(255.0f), V::real(1.0f)};
const V kOrientations[] = {V::u16(TWOR_ROT0), V::u16(TWOR_ROT90), V::u16(TWOR_ROT180),
                           V::u16(TWOR_ROT270)};
// A single allowed value, so X and Y scaling can only be 1.
const V kScalings[] = {V::real(1.0f)};
// Each bit-depth slot allows only the one depth of its pixel type: 1 for black-and-white, 8 for
// grey, 24 for colour.
const V kDepthBw[] = {V::u16(1)};
const V kDepthGray[] = {V::u16(8)};
const V kDepthRgb[] = {V::u16(24)};
const V kPixelTypes[] = {V::u16(TWPT_BW), V::u16(TWPT_GRAY), V::u16(TWPT_RGB)};
const V kReductions[] = {V::u16(TWBR_THRESHOLD), V::u16(TWBR_HALFTONE), V::u16(TWBR_DIFFUSION)};
const V kBitOrders[] = {V::u16(TWBO_MSBFIRST), V::u16(TWBO_LSBFIRST)};
// V::text leaves the rest of the 34 bytes zero, so this compares byte for byte with the stored
// default made from the same text.
const V kHalftones[] = {V::text("FLOYD/STEINBURG")};
// 13 is the standard's code for the 105 mm x 148 mm ISO sheet.
const V kSizes[] = {V::u16(TWSS_NONE), V::u16(13)};
// Seven resolutions, shared by the X and Y resolution slots.
const V kResolutions[] = {V::real(75),  V::real(100), V::real(150), V::real(200),
                          V::real(300), V::real(400), V::real(600)};
const V kFileFormats[] = {V::u16(TWFF_TIFF), V::u16(TWFF_BMP)};

// What CAP_SUPPORTEDCAPS lists. ICAP_BITDEPTH is served by the bit-depth slots; those internal
// ids are not listed.
constexpr TW_UINT16 kSupportedCaps[kSupportedCapCount] = {CAP_SUPPORTEDCAPS,
                                                          CAP_FEEDERENABLED,
                                                          ICAP_XFERMECH,
                                                          ICAP_PIXELFLAVOR,
                                                          ICAP_PLANARCHUNKY,
                                                          ICAP_COMPRESSION,
                                                          ICAP_PHYSICALWIDTH,
                                                          ICAP_PHYSICALHEIGHT,
                                                          ICAP_MINIMUMHEIGHT,
                                                          ICAP_MINIMUMWIDTH,
                                                          ICAP_UNITS,
                                                          CAP_DEVICEONLINE,
                                                          CAP_AUTOFEED,
                                                          CAP_FEEDERLOADED,
                                                          ICAP_AUTOBRIGHT,
                                                          ICAP_BRIGHTNESS,
                                                          ICAP_CONTRAST,
                                                          ICAP_HIGHLIGHT,
                                                          ICAP_ORIENTATION,
                                                          ICAP_SHADOW,
                                                          ICAP_XSCALING,
                                                          ICAP_YSCALING,
                                                          ICAP_PIXELTYPE,
                                                          ICAP_BITDEPTH,
                                                          ICAP_BITDEPTHREDUCTION,
                                                          ICAP_BITORDER,
                                                          ICAP_HALFTONES,
                                                          ICAP_THRESHOLD,
                                                          ICAP_FRAMES,
                                                          ICAP_MAXFRAMES,
                                                          ICAP_SUPPORTEDSIZES,
                                                          ICAP_XNATIVERESOLUTION,
                                                          ICAP_YNATIVERESOLUTION,
                                                          ICAP_XRESOLUTION,
                                                          ICAP_YRESOLUTION,
                                                          CAP_XFERCOUNT,
                                                          ICAP_IMAGEFILEFORMAT,
                                                          ICAP_UNDEFINEDIMAGESIZE,
                                                          CAP_INDICATORS,
                                                          CAP_UICONTROLLABLE};

using Member = CapStorage::Values CapStorage::*;

// One row of kCaps, which build() copies into the slot of the same index. An empty `allowed` gives
// the slot an allowedCount of 0.
struct CapSpec {
  TW_UINT16 id;
  TW_UINT16 itemType;
  TW_UINT16 getContainer;
  // One of the operation sets from cap_table.h, copied to supportedOps.
  uint32_t ops;
  // Views one of the arrays above; they have static storage duration, so they outlive every slot
  // that points into them.
  std::span<const V> allowed;
  Member values;  // null for the slots build() fills by hand
};

// The table, slot by slot, in search order.
const CapSpec kCaps[] = {
    {CAP_SUPPORTEDCAPS, TWTY_UINT16, TWON_ARRAY, kOpsReadOnly, {}, nullptr},
    {CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::feederEnabled},
    {ICAP_PIXELFLAVOR, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kFlavors, &CapStorage::pixelFlavor},
    {ICAP_XFERMECH, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kXferMechs, &CapStorage::xferMech},
    {ICAP_PLANARCHUNKY, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kPlanarChunky,
     &CapStorage::planarChunky},
    {ICAP_COMPRESSION, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kCompressions,
     &CapStorage::compression},
    {ICAP_PHYSICALWIDTH, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, nullptr},
    {ICAP_PHYSICALHEIGHT, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, nullptr},
    {ICAP_MINIMUMHEIGHT, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::minHeight},
    {ICAP_MINIMUMWIDTH, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::minWidth},
    {ICAP_UNITS, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kUnits, &CapStorage::units},
    {CAP_DEVICEONLINE, TWTY_BOOL, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::deviceOnline},
    {CAP_AUTOFEED, TWTY_BOOL, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::autoFeed},
    {CAP_FEEDERLOADED, TWTY_BOOL, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::feederLoaded},
    {ICAP_AUTOBRIGHT, TWTY_BOOL, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::autoBright},
    {ICAP_BRIGHTNESS, TWTY_FIX32, TWON_RANGE, kOpsAll, kToneRange, &CapStorage::brightness},
    {ICAP_CONTRAST, TWTY_FIX32, TWON_RANGE, kOpsAll, kToneRange, &CapStorage::contrast},
    {ICAP_HIGHLIGHT, TWTY_FIX32, TWON_RANGE, kOpsAll, kLevelRange, &CapStorage::highlight},
    {ICAP_ORIENTATION, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kOrientations,
     &CapStorage::orientation},
    {ICAP_SHADOW, TWTY_FIX32, TWON_RANGE, kOpsAll, kLevelRange, &CapStorage::shadow},
    {ICAP_XSCALING, TWTY_FIX32, TWON_ENUMERATION, kOpsAll, kScalings, &CapStorage::scaling},
    {ICAP_YSCALING, TWTY_FIX32, TWON_ENUMERATION, kOpsAll, kScalings, &CapStorage::scaling},
    {kBitDepthSlotBase + TWPT_BW, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kDepthBw,
     &CapStorage::bitDepthBw},
    {kBitDepthSlotBase + TWPT_GRAY, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kDepthGray,
     &CapStorage::bitDepthGray},
    {kBitDepthSlotBase + TWPT_RGB, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kDepthRgb,
     &CapStorage::bitDepthRgb},
    {ICAP_PIXELTYPE, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kPixelTypes, &CapStorage::pixelType},
    {ICAP_BITDEPTHREDUCTION, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kReductions,
     &CapStorage::bitDepthReduction},
    {ICAP_BITORDER, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kBitOrders, &CapStorage::bitOrder},
    {ICAP_THRESHOLD, TWTY_FIX32, TWON_RANGE, kOpsAll, kLevelRange, &CapStorage::threshold},
    {ICAP_HALFTONES, TWTY_STR32, TWON_ENUMERATION, kOpsAll, kHalftones, &CapStorage::halftones},
    {ICAP_FRAMES, TWTY_FRAME, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::frames},
    {ICAP_MAXFRAMES, TWTY_UINT16, TWON_ONEVALUE, kOpsNoSet, {}, &CapStorage::maxFrames},
    {ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kSizes,
     &CapStorage::supportedSizes},
    {ICAP_XNATIVERESOLUTION, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::xNative},
    {ICAP_YNATIVERESOLUTION, TWTY_FIX32, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::yNative},
    {ICAP_XRESOLUTION, TWTY_FIX32, TWON_ENUMERATION, kOpsAll, kResolutions,
     &CapStorage::resolution},
    {ICAP_YRESOLUTION, TWTY_FIX32, TWON_ENUMERATION, kOpsAll, kResolutions,
     &CapStorage::resolution},
    {CAP_XFERCOUNT, TWTY_INT16, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::xferCount},
    {ICAP_IMAGEFILEFORMAT, TWTY_UINT16, TWON_ENUMERATION, kOpsAll, kFileFormats,
     &CapStorage::fileFormat},
    {ICAP_UNDEFINEDIMAGESIZE, TWTY_BOOL, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::undefinedSize},
    {CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, kOpsAll, {}, &CapStorage::indicators},
    {CAP_UICONTROLLABLE, TWTY_BOOL, TWON_ONEVALUE, kOpsReadOnly, {}, &CapStorage::uiControllable},
};
// build() fills slots 0 to 41 from kCaps and empties slot 42. This check keeps the list and the
// slot count in step, so adding a row needs kCapSlots raised as well.
static_assert(std::size(kCaps) == kCapSlots - 1, "42 capabilities, one slot left empty");

// Default and current start out as the same value.
CapStorage::Values same(const CapValue& v) { return {v, v}; }

}  // namespace

// Runs once for the storage's lifetime, so these are the values of the first open; later opens
// rebuild slots that point back at whatever earlier sessions set. The physical size and the
// frame's right and bottom edges are left to build().
CapStorage::CapStorage() {
  // Both lists of CAP_SUPPORTEDCAPS hold the ids of kSupportedCaps as 16-bit values, in that
  // order.
  for (std::size_t i = 0; i < kSupportedCapCount; ++i)
    supportedDefault[i] = supportedCurrent[i] = V::u16(kSupportedCaps[i]);
  // Booleans are kept as 16-bit 0 or 1, the width itemSize gives TWTY_BOOL.
  const V no = V::u16(0);
  const V yes = V::u16(1);
  feederEnabled = same(no);
  pixelFlavor = same(V::u16(TWPF_CHOCOLATE));
  xferMech = same(V::u16(TWSX_NATIVE));
  planarChunky = same(V::u16(TWPC_CHUNKY));
  compression = same(V::u16(TWCP_NONE));
  units = same(V::u16(TWUN_INCHES));
  deviceOnline = same(yes);
  autoFeed = same(no);
  feederLoaded = same(no);
  autoBright = same(no);
  brightness = same(V::real(0));
  contrast = same(V::real(0));
  highlight = same(V::real(255));
  orientation = same(V::u16(TWOR_ROT0));
  shadow = same(V::real(0));
  // One pair serves both ICAP_XSCALING and ICAP_YSCALING, so a value set on one is read back from
  // the other; `resolution` below is shared in the same way by the X and Y resolution slots.
  scaling = same(V::real(1));
  bitDepthBw = same(V::u16(1));
  bitDepthGray = same(V::u16(8));
  bitDepthRgb = same(V::u16(24));
  pixelType = same(V::u16(TWPT_RGB));
  bitDepthReduction = same(V::u16(TWBR_THRESHOLD));
  bitOrder = same(V::u16(TWBO_MSBFIRST));
  threshold = same(V::real(128));
  halftones = same(V::text("FLOYD/STEINBURG"));
  // All four edges are 0 here; build() later sets right and bottom to the device size.
  frames = same(V::frame(0, 0, 0, 0));
  maxFrames = same(V::u16(1));
  supportedSizes = same(V::u16(13));
  xNative = same(V::real(150));
  yNative = same(V::real(150));
  resolution = same(V::real(150));
  xferCount = same(V::i16(-1));
  fileFormat = same(V::u16(TWFF_BMP));
  undefinedSize = same(no);
  indicators = same(yes);
  uiControllable = same(yes);
  minHeight = same(V::real(1));
  minWidth = same(V::real(1));
}

// Each slot is reset to CapEntry{} before it is filled, so nothing from an earlier build or
// clear() remains. Slots with a null member pointer keep null value pointers until the hand-filled
// steps at the end.
void CapTable::build(const ScannerAbility& ability, CapStorage& storage) {
  for (std::size_t i = 0; i < std::size(kCaps); ++i) {
    const CapSpec& spec = kCaps[i];
    CapEntry& e = slots_[i];
    e = CapEntry{};
    e.id = spec.id;
    e.itemType = spec.itemType;
    e.getContainer = spec.getContainer;
    // Only an array keeps its container for current and default; enumerations and ranges answer
    // those with one value. For example, ICAP_UNITS answers MSG_GET with an enumeration and
    // MSG_GETCURRENT with a one-value.
    e.valueContainer = spec.getContainer == TWON_ARRAY ? TWON_ARRAY : TWON_ONEVALUE;
    e.supportedOps = spec.ops;
    e.allowed = spec.allowed.data();
    e.allowedCount = static_cast<uint32_t>(spec.allowed.size());
    // Each slot holds one value, except CAP_SUPPORTEDCAPS, whose count is set below.
    e.valueCount = 1;
    if (spec.values != nullptr) {
      // The slot points into storage that outlives the table, so values a session sets are still
      // there after clear() and the next build().
      CapStorage::Values& v = storage.*spec.values;
      e.defaultValue = &v.def;
      e.currentValue = &v.cur;
    }
  }
  // The slot after the last row stays empty; its id 0 is never matched by find().
  slots_[kCapSlots - 1] = CapEntry{};

  // The device's maximum sizes divided by 100: a maxWidth of 850 becomes 8.5.
  const float width = static_cast<float>(ability.maxWidth) / 100.0f;
  const float length = static_cast<float>(ability.maxLength) / 100.0f;
  // Allowed, default and current all equal the device size, so the physical width and height offer
  // no other choice.
  storage.physicalWidthAllowed = storage.physicalWidth[0] = storage.physicalWidth[1] =
      V::real(width);
  storage.physicalHeightAllowed = storage.physicalHeight[0] = storage.physicalHeight[1] =
      V::real(length);
  // Edges 2 and 3 are right and bottom, so the frame reaches the full device area while left and
  // top keep their stored values.
  storage.frames.def.setFrameEdge(2, width);
  storage.frames.def.setFrameEdge(3, length);
  storage.frames.cur.setFrameEdge(2, width);
  storage.frames.cur.setFrameEdge(3, length);

  // CAP_SUPPORTEDCAPS is a row of kCaps, so find does not return null here. Its allowed list and
  // its default are the same array, and a valueCount of 40 makes it a list rather than one value.
  CapEntry* supported = find(CAP_SUPPORTEDCAPS);
  supported->allowed = storage.supportedDefault.data();
  supported->allowedCount = kSupportedCapCount;
  supported->defaultValue = storage.supportedDefault.data();
  supported->currentValue = storage.supportedCurrent.data();
  supported->valueCount = kSupportedCapCount;

  // The physical-size rows carry a null member pointer because their storage is a plain
  // two-element array, wired up here: index 0 is the default, index 1 the current value.
  CapEntry* pw = find(ICAP_PHYSICALWIDTH);
  pw->allowed = &storage.physicalWidthAllowed;
  pw->allowedCount = 1;
  pw->defaultValue = &storage.physicalWidth[0];
  pw->currentValue = &storage.physicalWidth[1];
  CapEntry* ph = find(ICAP_PHYSICALHEIGHT);
  ph->allowed = &storage.physicalHeightAllowed;
  ph->allowedCount = 1;
  ph->defaultValue = &storage.physicalHeight[0];
  ph->currentValue = &storage.physicalHeight[1];
}

// A linear scan in slot order, where the first match wins. The id != 0 test keeps empty slots from
// ever matching, so find(0), and any id after clear(), gives nullptr.
CapEntry* CapTable::find(TW_UINT16 id) {
  for (auto& slot : slots_)
    if (slot.id == id && id != 0) return &slot;
  return nullptr;
}

// Strings take 34 bytes whatever their declared length, the size of CapValue::bytes, so
// TWTY_STR255 is held in the same space as TWTY_STR32.
std::size_t itemSize(TW_UINT16 itemType) {
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    // Four 32-bit edges.
    case TWTY_FRAME:
      return 16;
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255:
      return 34;
    // An unknown type gets 0, so sameValue reports a mismatch and readOneValue refuses the item.
    default:
      return 0;
  }
}

// True for any code from TWTY_STR32 to TWTY_STR255 inclusive. The range test relies on those four
// codes being consecutive, the same four that itemSize lists.
bool isStringType(TW_UINT16 itemType) { return itemType >= TWTY_STR32 && itemType <= TWTY_STR255; }

// Compares only the first itemSize bytes. For TWTY_UINT16 that is two bytes, so stray bytes after
// them do not matter; for strings it is all 34, so the zero padding counts. An unknown type never
// compares equal, not even with itself.
bool sameValue(TW_UINT16 itemType, const CapValue& a, const CapValue& b) {
  const std::size_t n = itemSize(itemType);
  return n != 0 && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

}  // namespace orvel::twain
