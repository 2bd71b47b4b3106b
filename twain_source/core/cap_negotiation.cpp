/*
 * Answers TWAIN capability requests for the data source from a table of capability slots, and
 * keeps several of the slots in step with the driver's settings file. handle resolves the slot,
 * then dispatch checks the message against the slot's supported operations and hands it to get,
 * answerValue or set. Reading the current value first refreshes the slot from the settings file.
 * Setting or resetting a value writes it back through writeToFile. Brightness and contrast use a
 * 0..1000 scale on the TWAIN side and a 0..255 scale in the file, converted both ways with
 * MulDiv's rounding.
 */
#include "cap_negotiation.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "../flow/scan_settings.h"
#include "containers.h"

namespace orvel::twain {
namespace {

// These are the section names in the settings file.
constexpr std::string_view kParameter = "Parameter";
constexpr std::string_view kImageProcess = "ImageProcess";
constexpr std::string_view kUserArea = "UserArea";

// Does a linear search and returns the index of the first allowed entry equal to value under the
// slot's item type.
uint32_t position(const CapEntry& slot, const CapValue& value) {
  for (uint32_t i = 0; i < slot.allowedCount; ++i)
    if (sameValue(slot.itemType, slot.allowed[i], value)) return i;
  return slot.allowedCount;  // not in the list
}

// A real truncated toward zero; the values come from TW_FIX32 (|v| < 32768), so any multiple by
// 100 still fits 32 bits.
int32_t trunc32(float v) { return static_cast<int32_t>(v); }

// Both capabilities share the 255/1000 scaling between the file and TWAIN.
bool isToneCap(TW_UINT16 id) { return id == ICAP_BRIGHTNESS || id == ICAP_CONTRAST; }

}  // namespace

// Computes a * b / c in 64 bits and rounds halves away from zero. For example, a = -128, b = 1000
// and c = 255 give -501 with remainder -245; since 490 >= 255 the result becomes -502. A zero
// divisor or a result outside int32 gives -1.
int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t product = static_cast<int64_t>(a) * b;
  int64_t q = product / c;
  const int64_t r = product % c;
  if (2 * std::llabs(r) >= std::llabs(static_cast<int64_t>(c)))
    q += ((product < 0) != (c < 0)) ? -1 : 1;
  if (q > std::numeric_limits<int32_t>::max() || q < std::numeric_limits<int32_t>::min()) return -1;
  return static_cast<int32_t>(q);
}

// Because of this, the file's mode number can stand directly for the TWAIN pixel type.
static_assert(TWPT_BW == 0 && TWPT_GRAY == 1 && TWPT_RGB == 2, "the file's modes are pixel types");

// Reads the mode each time with a default of 2, which is the RGB pixel type.
TW_UINT16 pixelTypeFromFile() {
  return static_cast<TW_UINT16>(imageModeFromFile(ReadSettingInt(kParameter, "Mode", 2)).fileMode);
}

// Also stores the type in the pixel-type slot so that later answers agree with the file.
TW_UINT16 CapNegotiator::CurrentPixelType() {
  const TW_UINT16 type = pixelTypeFromFile();
  storage_.pixelType.cur = CapValue::u16(type);
  return type;
}

// ICAP_BITDEPTH has one slot per pixel type, starting at kBitDepthSlotBase, so its answers follow
// the pixel type currently in the file. An id with no slot stays TWCC_CAPUNSUPPORTED. Only
// TWCC_SUCCESS gives TWRC_SUCCESS.
CapResult CapNegotiator::handle(TW_UINT16 msg, TW_CAPABILITY* cap, bool oldApplication) {
  TW_UINT16 code = TWCC_CAPUNSUPPORTED;
  if (cap == nullptr) {
    code = TWCC_BADVALUE;
  } else {
    const TW_UINT16 id = cap->Cap == ICAP_BITDEPTH
                             ? static_cast<TW_UINT16>(kBitDepthSlotBase + CurrentPixelType())
                             : cap->Cap;
    if (CapEntry* slot = table_.find(id)) code = dispatch(msg, *slot, *cap);
  }
  // For an application flagged as old, condition codes numbered above TWCC_BADDEST are reported as
  // TWCC_BADCAP.
  if (oldApplication && code > TWCC_BADDEST) code = TWCC_BADCAP;
  return {code == TWCC_SUCCESS ? TW_UINT16(TWRC_SUCCESS) : TW_UINT16(TWRC_FAILURE), code};
}

TW_UINT16 CapNegotiator::dispatch(TW_UINT16 msg, CapEntry& slot, TW_CAPABILITY& cap) {
  // This query needs no operation bit and answers with the slot's whole operation mask as a
  // UINT32.
  if (msg == MSG_QUERYSUPPORT) {
    void* block = buildOneValue(TWTY_UINT32, CapValue::u32(slot.supportedOps));
    if (block == nullptr) return TWCC_LOWMEMORY;
    cap.ConType = TWON_ONEVALUE;
    cap.hContainer = block;
    return TWCC_SUCCESS;
  }
  uint32_t needed = 0;
  switch (msg) {
    case MSG_GET:
      needed = TWQC_GET;
      break;
    case MSG_SET:
      needed = TWQC_SET;
      break;
    case MSG_GETDEFAULT:
      needed = TWQC_GETDEFAULT;
      break;
    case MSG_GETCURRENT:
      needed = TWQC_GETCURRENT;
      break;
    case MSG_RESET:
      needed = TWQC_RESET;
      break;
    default:
      return TWCC_CAPUNSUPPORTED;
  }
  // Unknown messages were already turned away above, so this test only covers the five known ones.
  if ((slot.supportedOps & needed) == 0) return TWCC_CAPBADOPERATION;

  switch (msg) {
    case MSG_GET:
      return get(slot, cap);
    case MSG_GETCURRENT:
      refreshFromFile(slot);
      return answerValue(slot, slot.currentValue, cap);
    case MSG_GETDEFAULT:
      return answerValue(slot, slot.defaultValue, cap);
    case MSG_RESET:
      // The file is written first with reset set, then all valueCount defaults are copied into the
      // current values.
      writeToFile(slot, *slot.defaultValue, true);
      for (uint32_t i = 0; i < slot.valueCount; ++i) slot.currentValue[i] = slot.defaultValue[i];
      return answerValue(slot, slot.defaultValue, cap);
    default:
      return set(slot, cap);
  }
}

TW_UINT16 CapNegotiator::get(CapEntry& slot, TW_CAPABILITY& cap) {
  void* block = nullptr;
  switch (slot.getContainer) {
    case TWON_ONEVALUE:
      // The feeder always has a card as far as the application is told.
      if (slot.id == CAP_FEEDERLOADED) *slot.currentValue = CapValue::u16(1);
      block = buildOneValue(slot.itemType, *slot.currentValue);
      break;
    case TWON_ENUMERATION:
      block =
          buildEnumeration(slot.itemType, {slot.allowed, slot.allowedCount},
                           position(slot, *slot.currentValue), position(slot, *slot.defaultValue));
      break;
    case TWON_ARRAY:
      block = buildArray(slot.itemType, {slot.allowed, slot.allowedCount});
      break;
    case TWON_RANGE:
      block = buildRange(slot.itemType, {slot.allowed, slot.allowedCount}, *slot.defaultValue,
                         *slot.currentValue);
      break;
    default:
      return TWCC_CAPUNSUPPORTED;
  }
  if (block == nullptr) return TWCC_LOWMEMORY;
  cap.ConType = slot.getContainer;
  cap.hContainer = block;
  return TWCC_SUCCESS;
}

TW_UINT16 CapNegotiator::answerValue(const CapEntry& slot, const CapValue* values,
                                     TW_CAPABILITY& cap) {
  // Array slots answer with all valueCount values, and every other slot answers with the first
  // value only.
  void* block = slot.valueContainer == TWON_ARRAY
                    ? buildArray(slot.itemType, {values, slot.valueCount})
                    : buildOneValue(slot.itemType, *values);
  if (block == nullptr) return TWCC_LOWMEMORY;
  cap.ConType = slot.valueContainer;
  cap.hContainer = block;
  return TWCC_SUCCESS;
}

TW_UINT16 CapNegotiator::set(CapEntry& slot, TW_CAPABILITY& cap) {
  if (cap.hContainer == nullptr) return TWCC_BADVALUE;
  if (cap.ConType == TWON_ONEVALUE) {
    const auto value = readOneValue(cap.hContainer, slot.itemType);
    if (!value) return TWCC_BADVALUE;
    // An enumeration slot only takes values from its allowed list, and an array slot never takes a
    // single value.
    if (slot.getContainer == TWON_ENUMERATION && position(slot, *value) == slot.allowedCount)
      return TWCC_BADVALUE;
    if (slot.getContainer == TWON_ARRAY) return TWCC_BADVALUE;
    *slot.currentValue = *value;
    writeToFile(slot, *value, false);
    return TWCC_SUCCESS;
  }
  if (cap.ConType == TWON_ENUMERATION) {
    // Nothing changes; the application gets the current value back in a container of its own
    // kind (its own block stays its to free).
    void* block = buildEnumeration(slot.itemType, {slot.currentValue, 1}, 0, 0);
    if (block == nullptr) return TWCC_LOWMEMORY;
    cap.hContainer = block;
    return TWCC_SUCCESS;
  }
  return TWCC_BADVALUE;
}

void CapNegotiator::refreshFromFile(CapEntry& slot) {
  CapValue& cur = *slot.currentValue;
  switch (slot.id) {
    case ICAP_BRIGHTNESS:
    case ICAP_CONTRAST: {
      const int32_t v =
          ReadSettingInt(kImageProcess, slot.id == ICAP_BRIGHTNESS ? "Brightness" : "Contrast", 0);
      // Converts the file's scale to 1000; for example, 128 becomes 128000 / 255, which is 501.96
      // and rounds to 502.
      cur = CapValue::real(static_cast<int16_t>(MulDiv(v, 1000, 255)));
      break;
    }
    case ICAP_HIGHLIGHT:
      cur = CapValue::real(static_cast<float>(ReadSettingInt(kImageProcess, "Highlight", 0)));
      break;
    case ICAP_SHADOW:
      cur = CapValue::real(static_cast<float>(ReadSettingInt(kImageProcess, "Shadow", 0)));
      break;
    case ICAP_PIXELTYPE:
      CurrentPixelType();
      break;
    case ICAP_FRAMES:
      // The file holds edges in hundredths; the defaults 360 and 220 give a 3.6 by 2.2 frame from
      // the origin.
      cur = CapValue::frame(ReadSettingInt(kUserArea, "Left", 0) / 100.0f,
                            ReadSettingInt(kUserArea, "Top", 0) / 100.0f,
                            ReadSettingInt(kUserArea, "Right", 360) / 100.0f,
                            ReadSettingInt(kUserArea, "Bottom", 220) / 100.0f);
      break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
      // Both resolutions are read from xDpi.
      cur = CapValue::real(static_cast<float>(ReadSettingInt(kParameter, "xDpi", 300)));
      break;
    default:
      break;
  }
}

void CapNegotiator::writeToFile(const CapEntry& slot, const CapValue& value, bool reset) {
  if (isToneCap(slot.id)) {
    WriteSettingInt(kImageProcess, slot.id == ICAP_BRIGHTNESS ? "Brightness" : "Contrast",
                    MulDiv(trunc32(value.asReal()), 255, 1000));
    return;
  }
  switch (slot.id) {
    case ICAP_HIGHLIGHT:
      WriteSettingInt(kImageProcess, "Highlight", trunc32(value.asReal()));
      break;
    case ICAP_SHADOW:
      WriteSettingInt(kImageProcess, "Shadow", trunc32(value.asReal()));
      break;
    case ICAP_PIXELTYPE: {
      const uint16_t type = value.asU16();
      WriteSettingInt(kParameter, "Mode", imageModeFromFile(type).fileMode);
      break;
    }
    case ICAP_FRAMES:
      // Edges are numbered left 0, top 1, right 2, bottom 3, the order CapValue::frame takes; for
      // example, 2.5 is stored as 250.
      WriteSettingInt(kUserArea, "Top", trunc32(value.frameEdge(1) * 100.0f));
      WriteSettingInt(kUserArea, "Left", trunc32(value.frameEdge(0) * 100.0f));
      WriteSettingInt(kUserArea, "Right", trunc32(value.frameEdge(2) * 100.0f));
      WriteSettingInt(kUserArea, "Bottom", trunc32(value.frameEdge(3) * 100.0f));
      break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
      WriteSettingInt(kParameter, "xDpi", trunc32(value.asReal()));
      // A reset puts back the horizontal resolution only.
      if (!reset) WriteSettingInt(kParameter, "yDpi", trunc32(value.asReal()));
      break;
    default:
      break;
  }
}

}  // namespace orvel::twain
