/*
 * Keeps the source's scan settings in step with the per-user settings file. LoadScanSettings fills
 * the whole SourceSettings from the file. SaveDialogSettings, ChoosePresetSize and
 * ChooseCustomSize take the settings window's choices, update memory and write back to the file.
 * ScanParameter holds the device's area, with x counted from the border the card rests against,
 * while PreviewArea holds the same area mirrored across the bed, so each conversion uses
 * readAbility's maxWidth. Each read or write resolves the path through SettingsFilePath, so a
 * folder that cannot be made turns reads into their defaults and writes into no-ops.
 */
#include "scan_settings.h"

#include <algorithm>

#include "orvel/platform/folders.h"
#include "orvel/platform/ini.h"

namespace orvel::twain {
namespace {

// Section names in the file. UserArea holds the custom size's area and ScanArea the area of any
// other size, so choosing a preset never overwrites the custom area.
constexpr std::string_view kParameter = "Parameter";
constexpr std::string_view kImageProcess = "ImageProcess";
constexpr std::string_view kScanArea = "ScanArea";
constexpr std::string_view kUserArea = "UserArea";

// Integer keys go into 16-bit record fields by truncation.
int16_t read16(std::string_view section, std::string_view key, int32_t def) {
  // The conversion wraps modulo 65536, as C++20 defines it, so 70000 in the file reads as 4464.
  return static_cast<int16_t>(ReadSettingInt(section, key, def));
}

// Copies the one shared set of tone values into a channel; the file has no per-channel tone keys,
// so all three channels get the same values.
void setTone(ScanTone& tone, const ScanSettings& s) {
  tone.brightness = s.Brightness;
  tone.contrast = s.Contrast;
  tone.gamma = s.Gamma;
  tone.highlight = s.Highlight;
  tone.shadow = s.Shadow;
}

}  // namespace

// Entries of width 0 are skipped, so kSizeCustom and any id not in kPaperPresets both give
// nullptr, which ChoosePresetSize takes as "do nothing".
const PaperPreset* findPreset(int32_t scanSize) {
  for (const auto& p : kPaperPresets)
    if (p.scanSize == scanSize && p.width != 0) return &p;
  return nullptr;
}

// Width and height must match exactly and in order: 360 by 220 gives kSizeBusinessLandscape, 220
// by 360 the portrait card, and 361 by 220 falls through to kSizeCustom.
int32_t scanSizeForArea(int32_t width, int32_t height) {
  for (const auto& p : kPaperPresets)
    if (p.width != 0 && p.width == width && p.height == height) return p.scanSize;
  return kSizeCustom;
}

// A nullopt here makes each reader below return its default unread and each writer do nothing.
std::optional<std::filesystem::path> SettingsFilePath() {
  auto folder = platform::orvelFolder(platform::appDataFolder(), false);
  if (!folder) return std::nullopt;
  return *folder / "ORV450.ini";
}

int32_t ReadSettingInt(std::string_view section, std::string_view key, int32_t def) {
  auto path = SettingsFilePath();
  return path ? platform::profileGetInt(section, key, def, *path) : def;
}

std::string ReadSettingString(std::string_view section, std::string_view key,
                              std::string_view def) {
  auto path = SettingsFilePath();
  std::string text = path ? platform::profileGetString(section, key, def, *path) : std::string(def);
  // The value's buffer holds 260 bytes with the terminator.
  if (text.size() > 259) text.resize(259);
  return text;
}

void WriteSetting(std::string_view section, std::string_view key, std::string_view text) {
  // A failed write is not reported: the next read yields the defaults.
  if (auto path = SettingsFilePath()) platform::profileWriteString(section, key, text, *path);
}

void WriteSettingInt(std::string_view section, std::string_view key, int64_t value) {
  // Integers are stored as decimal text; the int64_t parameter takes any int32_t value or promoted
  // 16-bit sum unchanged.
  WriteSetting(section, key, std::to_string(value));
}

// Falls back on the nominal 410 by 900 bed when no function is given, the call returns 0, or the
// device reports width 0. The struct is reset first, so anything a failing call half filled is
// dropped and only the two size fields are set.
ScannerAbility readAbility(QDX450_GetScannerAbilityFn getAbility) {
  ScannerAbility ability{};
  if (getAbility == nullptr || getAbility(&ability) == 0 || ability.maxWidth == 0) {
    ability = ScannerAbility{};
    ability.maxWidth = kNominalMaxWidth;
    ability.maxLength = kNominalMaxLength;
  }
  return ability;
}

// Replaces rather than merges: ScanParameter is reset before any key is read, and absent keys take
// the defaults written here. ScanSize must be read before the area keys because it picks their
// section. With no file the area is 0,0 to 360,220, and the ScanSize of 0 is resolved at the end
// to kSizeBusinessLandscape.
void LoadScanSettings(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility) {
  const ScannerAbility ability = readAbility(getAbility);
  ScanSettings& s = settings.scan;
  ScanParameter& p = s.parameter;
  p = ScanParameter{};

  s.DPIMsgCount = read16(kParameter, "DPIMsgCount", 0);
  s.ScanSize = ReadSettingInt(kParameter, "ScanSize", 0);

  // Only exactly kSizeCustom reads UserArea; 0 and every preset id read ScanArea.
  const std::string_view area = s.ScanSize == kSizeCustom ? kUserArea : kScanArea;
  p.left = read16(area, "Left", 0);
  p.top = read16(area, "Top", 0);
  // The difference of any two values of the file is taken wide, then kept to the record's
  // 16 bits (an edge near the 32-bit limit must not overflow).
  p.width = static_cast<int16_t>(int64_t{ReadSettingInt(area, "Right", 360)} - p.left);
  p.height = static_cast<int16_t>(int64_t{ReadSettingInt(area, "Bottom", 220)} - p.top);

  p.leftSkip = read16(kParameter, "leftSkip", 40);
  p.rightSkip = read16(kParameter, "rightSkip", 73);

  PreviewArea& preview = settings.preview;
  // Mirrors the device area into preview coordinates: with maxWidth 410, Left 0 and width 360 the
  // preview spans 50 to 410, so an area at the card border shows at the preview's right edge.
  preview.left = ability.maxWidth - p.left - p.width;
  preview.top = p.top;
  preview.right = preview.left + p.width;
  preview.bottom = p.top + p.height;

  p.scanSpeed = read16(kParameter, "scanspeed", 5400);
  p.xDpi = read16(kParameter, "xDpi", 300);
  p.yDpi = read16(kParameter, "yDpi", 300);

  // File modes 0 and 1 give black-and-white and grey; any other value, the default 2 included,
  // gives 24-bit colour.
  const ImageMode& mode = imageModeFromFile(ReadSettingInt(kParameter, "Mode", 2));
  p.mode = mode.recordMode;
  p.bitsPerPixel = mode.bitsPerPixel;

  p.trimEdge = read16(kParameter, "TrimEdge", 1);
  p.grayChannel = read16(kParameter, "GrayChannel", 0);

  s.Gamma = read16(kImageProcess, "Gamma", 100);
  s.Brightness = read16(kImageProcess, "Brightness", 0);
  s.Contrast = read16(kImageProcess, "Contrast", 0);
  s.Highlight = read16(kImageProcess, "Highlight", 255);
  s.Shadow = read16(kImageProcess, "Shadow", 0);
  setTone(p.red, s);
  setTone(p.green, s);
  setTone(p.blue, s);

  p.feedDir = read16(kParameter, "FeedDir", 0);
  s.OutType = ReadSettingInt(kParameter, "OutType", 0);
  s.DuplexMode = ReadSettingInt(kParameter, "DuplexMode", 1);
  s.AutoFeed = ReadSettingInt(kParameter, "AutoFeed", 1);
  s.Crop = ReadSettingInt(kParameter, "Crop", 1);
  s.DeSkew = ReadSettingInt(kParameter, "DeSkew", 1);
  s.NumCards = ReadSettingInt(kParameter, "NumCards", 1);
  s.CaliCheck = ReadSettingInt(kParameter, "CaliCheck", 0);

  // ScanSize 0 means no size was saved; the area just read from ScanArea then picks the preset it
  // matches exactly, else kSizeCustom.
  if (s.ScanSize == 0) s.ScanSize = scanSizeForArea(p.width, p.height);

  s.bcodeParam = ReadSettingInt(kParameter, "bcodeParam", 256);
  s.bcodePath = ReadSettingString(kParameter, "bcodePath", "");
}

// Turns the preview area and the window's controls back into the device record and writes them.
// Unset controls keep the loaded values: resolution 0 keeps both DPIs, outType -1 keeps OutType,
// ImageType::None keeps the record's mode. Those kept values are still written.
void SaveDialogSettings(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility,
                        const DialogChoices& choices) {
  const ScannerAbility ability = readAbility(getAbility);
  ScanSettings& s = settings.scan;
  ScanParameter& p = s.parameter;
  const PreviewArea& preview = settings.preview;

  // Inverse of the mirroring in LoadScanSettings: a preview right edge of 410 on a 410 bed gives
  // device left 0.
  p.left = static_cast<int16_t>(ability.maxWidth - preview.right);
  p.top = static_cast<int16_t>(preview.top);
  // The device takes even widths: an odd width grows to the next even number.
  p.width = static_cast<int16_t>(((preview.right - preview.left + 1) / 2) * 2);
  p.height = static_cast<int16_t>(preview.bottom - preview.top);

  // A paperSize of 0 is stored as ScanSize 0, which the next LoadScanSettings resolves from the
  // ScanArea area.
  s.ScanSize = choices.paperSize;
  const std::string_view area = s.ScanSize == kSizeCustom ? kUserArea : kScanArea;
  WriteSettingInt(area, "Left", p.left);
  WriteSettingInt(area, "Top", p.top);
  // Right and Bottom are stored as edges, so LoadScanSettings recovers width and height by
  // subtracting Left and Top again.
  WriteSettingInt(area, "Right", p.left + p.width);
  WriteSettingInt(area, "Bottom", p.top + p.height);
  WriteSettingInt(kParameter, "ScanSize", s.ScanSize);

  if (choices.resolution != 0) {
    p.xDpi = choices.resolution;
    p.yDpi = choices.resolution;
  }
  WriteSettingInt(kParameter, "xDpi", p.xDpi);
  WriteSettingInt(kParameter, "yDpi", p.yDpi);

  // With no image type checked the record stays and the file says colour.
  int32_t fileMode = 2;
  if (choices.imageType != ImageType::None) {
    // ImageType counts from None, so its value minus 1 indexes kImageModes: BlackAndWhite, value
    // 1, gives entry 0.
    const ImageMode& mode = kImageModes[static_cast<int>(choices.imageType) - 1];
    p.mode = mode.recordMode;
    p.bitsPerPixel = mode.bitsPerPixel;
    fileMode = mode.fileMode;
  }
  WriteSettingInt(kParameter, "Mode", fileMode);

  s.Brightness = choices.brightness;
  // Only brightness comes from the window; contrast, gamma, highlight and shadow keep their loaded
  // values and are not written.
  p.red.brightness = p.green.brightness = p.blue.brightness = choices.brightness;
  WriteSettingInt(kImageProcess, "Brightness", s.Brightness);

  if (choices.outType == 0 || choices.outType == 1) s.OutType = choices.outType;
  WriteSettingInt(kParameter, "OutType", s.OutType);

  s.Crop = choices.crop ? 1 : 0;
  s.DeSkew = choices.deskew ? 1 : 0;
  s.AutoFeed = choices.autoFeed ? 1 : 0;
  WriteSettingInt(kParameter, "Crop", s.Crop);
  // NumCards is written with the value loaded earlier; no choice here changes it.
  WriteSettingInt(kParameter, "NumCards", s.NumCards);
  WriteSettingInt(kParameter, "DeSkew", s.DeSkew);
  WriteSettingInt(kParameter, "AutoFeed", s.AutoFeed);
}

// Does nothing for kSizeCustom or an unknown id. Each dimension changes only if it differs from
// the preset's, so an unchanged width keeps the horizontal position. Only ScanArea is written,
// leaving UserArea intact. Example: from a 360 by 220 preview on a 410 bed, the 400 by 600 photo
// gives preview 10 to 410 across and 0 to 600 down.
void ChoosePresetSize(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility,
                      int32_t scanSize) {
  const PaperPreset* preset = findPreset(scanSize);
  if (preset == nullptr) return;
  const ScannerAbility ability = readAbility(getAbility);
  ScanParameter& p = settings.scan.parameter;
  PreviewArea& preview = settings.preview;
  // A new width moves the area against the border the card rests on.
  if (preview.right - preview.left != preset->width) {
    preview.left = ability.maxWidth - preset->width;
    preview.right = ability.maxWidth;
    p.width = preset->width;
  }
  if (preview.bottom - preview.top != preset->height) {
    preview.top = 0;
    preview.bottom = preset->height;
    p.height = preset->height;
  }
  // Right and Bottom are computed from the record's left and top, which this function leaves as
  // they were.
  WriteSettingInt(kScanArea, "Right", p.left + p.width);
  WriteSettingInt(kScanArea, "Bottom", p.top + p.height);
  settings.scan.ScanSize = scanSize;
  WriteSettingInt(kParameter, "ScanSize", scanSize);
}

// Rebuilds the preview from UserArea, mirrored as in LoadScanSettings, then clamps it to the bed;
// the device record is left alone. Example on a 410 by 900 bed: Left 0 and Right 360 give preview
// 50 to 410. Right 500 would give left -90, reset to 50, and Bottom 1000 is reset to 220.
void ChooseCustomSize(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility) {
  const ScannerAbility ability = readAbility(getAbility);
  const int32_t maxWidth = ability.maxWidth;
  const int32_t maxLength = ability.maxLength;
  const int32_t left = ReadSettingInt(kUserArea, "Left", 0);
  const int32_t right = ReadSettingInt(kUserArea, "Right", 360);
  PreviewArea& a = settings.preview;
  a.top = ReadSettingInt(kUserArea, "Top", 0);
  a.bottom = ReadSettingInt(kUserArea, "Bottom", 220);
  a.right = maxWidth - left;
  a.left = maxWidth - right;
  // Areas beyond the bed fall back to a business card against the border.
  if (a.right > maxWidth) a.right = maxWidth;
  if (a.left < 0) a.left = maxWidth - 360;
  if (a.right - a.left > maxWidth) {
    a.right = maxWidth;
    a.left = maxWidth - 360;
  }
  if (a.bottom > maxLength) a.bottom = 220;
  if (a.top < 0) a.top = 0;
  if (a.bottom - a.top > maxLength) {
    a.top = 0;
    a.bottom = 220;
  }
  // Even an area equal to a preset stays kSizeCustom here.
  settings.scan.ScanSize = kSizeCustom;
  WriteSettingInt(kParameter, "ScanSize", kSizeCustom);
}

// Without a function the tables keep their contents. Each of the three channel tables is built
// from the same shared brightness, contrast, highlight, shadow and gamma values.
void RebuildCorrectionTables(SourceSettings& settings, QDX450_CreateGammaTableFn createGammaTable) {
  if (createGammaTable == nullptr) return;
  const ScanSettings& s = settings.scan;
  for (auto& table : settings.tables)
    createGammaTable(table.data(), s.Brightness, s.Contrast, static_cast<uint16_t>(s.Highlight),
                     static_cast<uint16_t>(s.Shadow), static_cast<uint16_t>(s.Gamma));
}

}  // namespace orvel::twain
