/*
 * Builds the SANE option descriptors once, from the scanner's reported maximum area, and keeps the
 * values a frontend sets in a Settings record. descriptor, get and set serve the frontend's option
 * calls. set checks and clamps each value against its descriptor's constraint and raises the
 * RELOAD_PARAMS or INEXACT info flags as needed. geometry turns the millimetre area into the
 * device's hundredths of an inch and picks the resolution. ScanGeometry then sizes pixels, lines
 * and line bytes from that, and scanParameter packs the same values into the device's scan record.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace orvel::sane {

namespace {

constexpr double kMillimetresPerInch = 25.4;

constexpr SANE_String_Const kModeNames[] = {"Color", "Gray", "Lineart", "Halftone", nullptr};
// A SANE word list: the first element is the count of resolutions that follow (seven here), and
// set relies on it to bound its search.
constexpr SANE_Word kResolutions[] = {7, 75, 100, 150, 200, 300, 400, 600};
constexpr SANE_Range kPercentRange{-100, 100, 1};
constexpr SANE_Range kLevelRange{0, 255, 1};
// A quant of 0 means no step, so gamma is only clamped, never rounded.
constexpr SANE_Range kGammaRange{SANE_FIX(0.1), SANE_FIX(5.0), 0};
constexpr SANE_Range kWaitRange{0, 3600, 1};

// The tone values the device's neutral curve takes, and the record fields the library carries
// along for the data source (its defaults).
constexpr std::int16_t kTrimEdge = 1;
constexpr std::int16_t kLeftSkip = 40;
constexpr std::int16_t kRightSkip = 73;
constexpr std::int16_t kScanSpeed = 5400;
constexpr std::int16_t kGreenChannel = 0;

constexpr SANE_Int kWordSize = sizeof(SANE_Word);
// Nine bytes: the longest mode name plus its terminating zero, so every name fits the buffer a
// frontend sizes from the descriptor.
constexpr SANE_Int kModeSize = sizeof("Halftone");

// Sensors lack SOFT_SELECT, so SANE_OPTION_IS_SETTABLE fails for them and set refuses them.
constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kSensor = SANE_CAP_SOFT_DETECT;

// Clamps `v` into `range`, rounding to its step; INEXACT in `info` when the value changed.
SANE_Word constrain(const SANE_Range& range, SANE_Word v, SANE_Int* info) {
  // For example, 300 in kLevelRange becomes 255 and sets INEXACT.
  SANE_Word out = std::clamp(v, range.min, range.max);
  if (range.quant > 1)
    out = range.min + (out - range.min + range.quant / 2) / range.quant * range.quant;
  if (out != v && info) *info |= SANE_INFO_INEXACT;
  return out;
}

// The device's pixel type of each mode, in the order of ScanMode (and of kModeNames).
constexpr std::int16_t kDeviceModes[] = {QDX450_MODE_COLOR, QDX450_MODE_GRAY, QDX450_MODE_LINEART,
                                         QDX450_MODE_HALFTONE};

}  // namespace

// 25.4 mm is 100 hundredths; for example, SANE_FIX(85.6) gives lround(337.0) = 337.
std::int16_t hundredthsOfInch(SANE_Fixed millimetres) {
  return static_cast<std::int16_t>(
      std::lround(SANE_UNFIX(millimetres) * 100.0 / kMillimetresPerInch));
}

// The inverse of hundredthsOfInch, used to turn the scanner's limits into option ranges; for
// example, 100 gives 25.4 mm.
SANE_Fixed millimetresOf(std::int32_t hundredths) {
  return SANE_FIX(hundredths * kMillimetresPerInch / 100.0);
}

// The device sends three bytes per colour pixel and one per grey or halftone pixel, and packs
// lineart eight pixels per byte. For 10 pixels, lineart takes (10 + 7) / 8 = 2 bytes.
std::uint32_t ScanGeometry::deviceLineBytes() const {
  switch (mode) {
    case ScanMode::Color:
      return 3 * pixels();
    case ScanMode::Gray:
    case ScanMode::Halftone:  // one byte per pixel, the bits packed at its start
      return pixels();
    case ScanMode::Lineart:
      return (pixels() + 7) / 8;
  }
  return 0;
}

// Halftone differs from deviceLineBytes here: frontends get one bit per pixel, taken from the
// start of each device line.
std::uint32_t ScanGeometry::saneLineBytes() const {
  switch (mode) {
    case ScanMode::Color:
      return 3 * pixels();
    case ScanMode::Gray:
      return pixels();
    case ScanMode::Lineart:
    case ScanMode::Halftone:
      return (pixels() + 7) / 8;
  }
  return 0;
}

// Colour comes in one RGB frame, so every frame is the last one. Lineart and halftone are reported
// as one-bit grey.
SANE_Parameters ScanGeometry::parameters() const {
  SANE_Parameters p{};
  p.format = mode == ScanMode::Color ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.pixels_per_line = static_cast<SANE_Int>(pixels());
  p.bytes_per_line = static_cast<SANE_Int>(saneLineBytes());
  p.lines = static_cast<SANE_Int>(lines());
  p.depth = mode == ScanMode::Color || mode == ScanMode::Gray ? 8 : 1;
  return p;
}

Options::Options(const ScannerAbility& ability) {
  // Both ranges run from 0 to the scanner's maximum with no step, and bottom-right starts at that
  // maximum, so the default area is the whole scan area.
  widthRange_ = {0, millimetresOf(ability.maxWidth), 0};
  lengthRange_ = {0, millimetresOf(ability.maxLength), 0};
  settings_.brX = widthRange_.max;
  settings_.brY = lengthRange_.max;

  constexpr SANE_Int kAdvanced = kSettable | SANE_CAP_ADVANCED;
  struct Row {
    Option index;
    const char* name;
    const char* title;
    const char* desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int cap;
    const SANE_Range* range;
  };
  // Groups have a title only; the option count has no name.
  const Row rows[] = {
      {kOptionCount, "", "Number of options",
       "Read-only option that specifies how many options a specific device supports.",
       SANE_TYPE_INT, SANE_UNIT_NONE, kSensor, nullptr},
      {kGroupMode, "", "Scan Mode", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, nullptr},
      {kMode, "mode", "Scan mode", "Selects the scan mode (e.g., lineart, monochrome, or color).",
       SANE_TYPE_STRING, SANE_UNIT_NONE, kSettable, nullptr},
      {kResolution, "resolution", "Scan resolution", "Sets the resolution of the scanned image.",
       SANE_TYPE_INT, SANE_UNIT_DPI, kSettable, nullptr},
      {kPreview, "preview", "Preview", "Request a preview-quality scan.", SANE_TYPE_BOOL,
       SANE_UNIT_NONE, kSettable, nullptr},
      {kWait, "wait", "Wait for a card",
       "Seconds a scan waits for a card in the slot before it reports that there is none.",
       SANE_TYPE_INT, SANE_UNIT_NONE, kSettable, &kWaitRange},
      {kGroupGeometry, "", "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, nullptr},
      {kTopLeftX, "tl-x", "Top-left x", "Top-left x position of scan area.", SANE_TYPE_FIXED,
       SANE_UNIT_MM, kSettable, &widthRange_},
      {kTopLeftY, "tl-y", "Top-left y", "Top-left y position of scan area.", SANE_TYPE_FIXED,
       SANE_UNIT_MM, kSettable, &lengthRange_},
      {kBottomRightX, "br-x", "Bottom-right x", "Bottom-right x position of scan area.",
       SANE_TYPE_FIXED, SANE_UNIT_MM, kSettable, &widthRange_},
      {kBottomRightY, "br-y", "Bottom-right y", "Bottom-right y position of scan area.",
       SANE_TYPE_FIXED, SANE_UNIT_MM, kSettable, &lengthRange_},
      {kGroupEnhancement, "", "Enhancement", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, nullptr},
      {kBrightness, "brightness", "Brightness", "Controls the brightness of the acquired image.",
       SANE_TYPE_INT, SANE_UNIT_NONE, kAdvanced, &kPercentRange},
      {kContrast, "contrast", "Contrast", "Controls the contrast of the acquired image.",
       SANE_TYPE_INT, SANE_UNIT_NONE, kAdvanced, &kPercentRange},
      {kGamma, "gamma", "Gamma", "Gamma of the tone curve (1.0 is linear).", SANE_TYPE_FIXED,
       SANE_UNIT_NONE, kAdvanced, &kGammaRange},
      {kHighlight, "highlight", "Highlight", "Input level that becomes white.", SANE_TYPE_INT,
       SANE_UNIT_NONE, kAdvanced, &kLevelRange},
      {kShadow, "shadow", "Shadow", "Input level that becomes black.", SANE_TYPE_INT,
       SANE_UNIT_NONE, kAdvanced, &kLevelRange},
      {kGroupFinishing, "", "Finishing", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, nullptr},
      {kCrop, "crop", "Crop to the card",
       "Cuts the image to the card, away from the dark paper path around it. The page is then "
       "finished before it is read, so its parameters are exact from the start.",
       SANE_TYPE_BOOL, SANE_UNIT_NONE, kAdvanced, nullptr},
      {kStraighten, "straighten", "Straighten",
       "Turns a card fed at a slant back straight. The page is then finished before it is read.",
       SANE_TYPE_BOOL, SANE_UNIT_NONE, kAdvanced, nullptr},
      {kBarcodes, "barcodes", "Barcode results file",
       "Reads the barcodes of each page (driver-licence data, 2D and 1D codes) and adds what is "
       "found to this file; empty: no barcode reading.",
       SANE_TYPE_STRING, SANE_UNIT_NONE, kAdvanced, nullptr},
      {kGroupSensors, "", "Sensors and buttons", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, nullptr},
      {kButton, "button", "Scan button", "Whether the scanner's front button is pressed.",
       SANE_TYPE_BOOL, SANE_UNIT_NONE, kSensor, nullptr},
      {kCardIn, "card-in", "Card in", "Whether a card is in the slot.", SANE_TYPE_BOOL,
       SANE_UNIT_NONE, kSensor, nullptr},
      {kNeedCalibration, "need-calibration", "Calibration due",
       "Whether the scanner needs calibrating.", SANE_TYPE_BOOL, SANE_UNIT_NONE, kSensor, nullptr},
      {kCalibrate, "calibrate", "Calibrate",
       "Calibrates the scanner with the white calibration sheet in the slot.", SANE_TYPE_BUTTON,
       SANE_UNIT_NONE, kAdvanced, nullptr},
  };
  // This checks only the count. Each descriptor is found through row.index, so every index must
  // appear exactly once; a repeated one would leave some other descriptor zeroed.
  static_assert(std::size(rows) == kOptionTotal, "one row per option");
  for (const Row& row : rows) {
    SANE_Option_Descriptor& d = descriptors_[static_cast<std::size_t>(row.index)];
    d.name = row.name;
    d.title = row.title;
    d.desc = row.desc;
    d.type = row.type;
    d.unit = row.unit;
    d.cap = row.cap;
    // Groups and buttons carry no value. Every other option holds one word until the mode and
    // barcode sizes are overridden below.
    d.size = row.type == SANE_TYPE_GROUP || row.type == SANE_TYPE_BUTTON ? 0 : kWordSize;
    // Rows without a range keep the zero-initialised constraint type, SANE_CONSTRAINT_NONE.
    if (row.range != nullptr) {
      d.constraint_type = SANE_CONSTRAINT_RANGE;
      d.constraint.range = row.range;
    }
  }
  // Mode and resolution get list constraints instead of ranges, and the barcode text gets room for
  // a full file name.
  descriptors_[kMode].size = kModeSize;
  descriptors_[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  descriptors_[kMode].constraint.string_list = kModeNames;
  descriptors_[kBarcodes].size = kBarcodesSize;
  descriptors_[kResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  descriptors_[kResolution].constraint.word_list = kResolutions;
}

const SANE_Option_Descriptor* Options::descriptor(SANE_Int option) const {
  // Negative or out-of-table indices give nullptr, which set and the callers treat as an invalid
  // option.
  if (option < 0 || option >= kOptionTotal) return nullptr;
  return &descriptors_[static_cast<std::size_t>(option)];
}

SANE_Status Options::get(SANE_Int option, void* value) const {
  auto* w = static_cast<SANE_Word*>(value);
  const Settings& s = settings_;
  switch (option) {
    case kOptionCount:
      *w = kOptionTotal;
      return SANE_STATUS_GOOD;
    case kMode:
      // The buffer is the frontend's, sized from descriptors_[kMode].size. ScanMode's numeric
      // value indexes kModeNames because both use the same order.
      std::strcpy(static_cast<char*>(value), kModeNames[static_cast<int>(s.mode)]);
      return SANE_STATUS_GOOD;
    case kResolution:
      *w = s.resolution;
      return SANE_STATUS_GOOD;
    case kPreview:
      *w = s.preview;
      return SANE_STATUS_GOOD;
    case kWait:
      *w = s.waitSeconds;
      return SANE_STATUS_GOOD;
    case kTopLeftX:
      *w = s.tlX;
      return SANE_STATUS_GOOD;
    case kTopLeftY:
      *w = s.tlY;
      return SANE_STATUS_GOOD;
    case kBottomRightX:
      *w = s.brX;
      return SANE_STATUS_GOOD;
    case kBottomRightY:
      *w = s.brY;
      return SANE_STATUS_GOOD;
    case kBrightness:
      *w = s.brightness;
      return SANE_STATUS_GOOD;
    case kContrast:
      *w = s.contrast;
      return SANE_STATUS_GOOD;
    case kGamma:
      *w = s.gamma;
      return SANE_STATUS_GOOD;
    case kHighlight:
      *w = s.highlight;
      return SANE_STATUS_GOOD;
    case kShadow:
      *w = s.shadow;
      return SANE_STATUS_GOOD;
    case kCrop:
      *w = s.crop;
      return SANE_STATUS_GOOD;
    case kStraighten:
      *w = s.straighten;
      return SANE_STATUS_GOOD;
    case kBarcodes:
      // Copies the terminating zero too. set keeps the text under kBarcodesSize, so it fits the
      // descriptor's size.
      std::memcpy(value, s.barcodes.c_str(), s.barcodes.size() + 1);
      return SANE_STATUS_GOOD;
    // Groups, the button and the sensors land here. Their values are not stored in Settings.
    default:
      return SANE_STATUS_INVAL;
  }
}

SANE_Status Options::set(SANE_Int option, void* value, SANE_Int* info) {
  const SANE_Option_Descriptor* d = descriptor(option);
  // This refuses unknown indices, groups (cap 0), read-only options such as the count and the
  // sensors, and the calibrate button.
  if (d == nullptr || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type == SANE_TYPE_BUTTON)
    return SANE_STATUS_INVAL;
  Settings& s = settings_;
  if (option == kMode) {
    const char* text = static_cast<const char*>(value);
    for (int i = 0; kModeNames[i] != nullptr; ++i) {
      // The match is exact and case-sensitive. The loop index becomes the ScanMode because
      // kModeNames follows its order.
      if (std::strcmp(text, kModeNames[i]) == 0) {
        s.mode = static_cast<ScanMode>(i);
        if (info) *info |= SANE_INFO_RELOAD_PARAMS;
        return SANE_STATUS_GOOD;
      }
    }
    return SANE_STATUS_INVAL;
  }
  if (option == kBarcodes) {
    // A frontend hands at most the option's size; a text without its zero within it is refused.
    const char* text = static_cast<const char*>(value);
    const std::size_t length = strnlen(text, kBarcodesSize);
    // A length of 1024 means no zero was found within the option's size. Accepted names are
    // therefore at most 1023 bytes.
    if (length == static_cast<std::size_t>(kBarcodesSize)) return SANE_STATUS_INVAL;
    s.barcodes.assign(text, length);
    return SANE_STATUS_GOOD;
  }
  const SANE_Word v = *static_cast<const SANE_Word*>(value);
  // Booleans accept only 0 and 1; any other word is refused before it reaches Settings.
  if (d->type == SANE_TYPE_BOOL && v != SANE_FALSE && v != SANE_TRUE) return SANE_STATUS_INVAL;
  SANE_Word* target = nullptr;
  switch (option) {
    case kResolution: {
      // The listed resolution nearest to the asked one.
      const SANE_Word* first = kResolutions + 1;
      const SANE_Word* last = kResolutions + 1 + kResolutions[0];
      // Ties keep the first, lower entry: 250 is 50 from both 200 and 300, so it becomes 200 and
      // sets INEXACT.
      const SANE_Word nearest = *std::min_element(
          first, last, [v](SANE_Word a, SANE_Word b) { return std::abs(a - v) < std::abs(b - v); });
      if (nearest != v && info) *info |= SANE_INFO_INEXACT;
      s.resolution = nearest;
      // The resolution changes pixels and lines, so parameters must be fetched again.
      if (info) *info |= SANE_INFO_RELOAD_PARAMS;
      return SANE_STATUS_GOOD;
    }
    case kPreview:
      target = &s.preview;
      break;
    case kWait:
      target = &s.waitSeconds;
      break;
    case kTopLeftX:
      target = &s.tlX;
      break;
    case kTopLeftY:
      target = &s.tlY;
      break;
    case kBottomRightX:
      target = &s.brX;
      break;
    case kBottomRightY:
      target = &s.brY;
      break;
    case kBrightness:
      target = &s.brightness;
      break;
    case kContrast:
      target = &s.contrast;
      break;
    case kGamma:
      target = &s.gamma;
      break;
    case kHighlight:
      target = &s.highlight;
      break;
    case kShadow:
      target = &s.shadow;
      break;
    case kCrop:
      target = &s.crop;
      break;
    case kStraighten:
      target = &s.straighten;
      break;
    default:
      // Mode, barcodes and resolution have returned already, so this catches anything settable
      // without a Settings field.
      return SANE_STATUS_INVAL;
  }
  *target =
      d->constraint_type == SANE_CONSTRAINT_RANGE ? constrain(*d->constraint.range, v, info) : v;
  // Finishing changes the page's size, and whether it is known before reading.
  if (info && (option == kPreview || option == kCrop || option == kStraighten ||
               (option >= kTopLeftX && option <= kBottomRightY)))
    *info |= SANE_INFO_RELOAD_PARAMS;
  // No check ties top-left to bottom-right here, so a frontend may leave them crossed.
  return SANE_STATUS_GOOD;
}

ScanGeometry Options::geometry() const {
  const Settings& s = settings_;
  // min and max let crossed corners still give a positive width; for example, tl-x 85.6 mm with
  // br-x 0 gives left 0 and width 337.
  const std::int16_t x0 = hundredthsOfInch(std::min(s.tlX, s.brX));
  const std::int16_t x1 = hundredthsOfInch(std::max(s.tlX, s.brX));
  const std::int16_t y0 = hundredthsOfInch(std::min(s.tlY, s.brY));
  const std::int16_t y1 = hundredthsOfInch(std::max(s.tlY, s.brY));
  ScanGeometry g;
  g.left = x0;
  g.top = y0;
  g.width = static_cast<std::int16_t>(x1 - x0);
  g.height = static_cast<std::int16_t>(y1 - y0);
  // A preview scans at kPreviewResolution whatever resolution is set. The 337-hundredths width
  // then gives 337 * 75 / 100 = 252 pixels, instead of 1011 at 300 dpi.
  g.resolution = s.preview ? kPreviewResolution : s.resolution;
  g.mode = s.mode;
  return g;
}

ScanParameter Options::scanParameter() const {
  const ScanGeometry g = geometry();
  const Settings& s = settings_;
  ScanParameter p{};
  p.left = g.left;
  p.top = g.top;
  p.width = g.width;
  p.height = g.height;
  p.xDpi = p.yDpi = static_cast<std::int16_t>(g.resolution);
  // kDeviceModes follows ScanMode's order, like kModeNames.
  p.mode = kDeviceModes[static_cast<std::size_t>(g.mode)];
  p.bitsPerPixel = g.mode == ScanMode::Color ? 24 : g.mode == ScanMode::Gray ? 8 : 1;
  p.grayChannel = kGreenChannel;
  const ScanTone tone{static_cast<std::int16_t>(s.brightness),
                      static_cast<std::int16_t>(s.contrast),
                      static_cast<std::int16_t>(std::lround(SANE_UNFIX(s.gamma) * 100.0)),
                      static_cast<std::int16_t>(s.highlight), static_cast<std::int16_t>(s.shadow)};
  // A single tone curve serves all three channels; there are no per-channel options.
  p.red = p.green = p.blue = tone;
  p.trimEdge = kTrimEdge;
  p.leftSkip = kLeftSkip;
  p.rightSkip = kRightSkip;
  p.scanSpeed = kScanSpeed;
  return p;
}

}  // namespace orvel::sane
