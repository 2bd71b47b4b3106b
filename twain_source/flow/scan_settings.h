// The source's scan settings and their per-user file "ORV450.ini". The file is the point of truth
// between the settings window, capability negotiation and the scan: every load replaces the
// in-memory settings completely.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orv450.h"
#include "orvel/postprocess/barcodes.h"

namespace orvel::twain {

// Paper-size identifiers (the settings window's control numbers).
inline constexpr int32_t kSizeBusinessLandscape = 1058;
inline constexpr int32_t kSizeBusinessPortrait = 1059;
inline constexpr int32_t kSizePhoto = 1060;
inline constexpr int32_t kSizeLargePhoto = 1061;
inline constexpr int32_t kSizeCustom = 1062;
inline constexpr int32_t kSizeExtendedCard = 1063;

struct PaperPreset {
  int32_t scanSize;
  const char* label;
  int16_t width;  // 1/100 inch; 0 for the custom size
  int16_t height;
};

// In the order the settings window lists them.
inline constexpr std::array<PaperPreset, 6> kPaperPresets = {{
    {kSizeBusinessLandscape, "Business card (landscape 3.6\" x 2.2\")", 360, 220},
    {kSizeBusinessPortrait, "Business card (portrait 2.2\" x 3.6\")", 220, 360},
    {kSizeExtendedCard, "Extended card (3.8\" x 2.6\")", 380, 260},
    {kSizePhoto, "Photo (3.5\" x 5\")", 350, 500},
    {kSizeLargePhoto, "Large photo (4\" x 6\")", 400, 600},
    {kSizeCustom, "Custom size...", 0, 0},
}};

// Image types as "Mode" in the settings file stores them: 0 black-and-white, 1 grey, anything
// else colour. The file's number is also the TWAIN pixel type (TWPT_BW, TWPT_GRAY, TWPT_RGB).
struct ImageMode {
  int32_t fileMode;
  int16_t recordMode;  // ScanParameter.mode
  int16_t bitsPerPixel;
};
inline constexpr std::array<ImageMode, 3> kImageModes = {{
    {0, QDX450_MODE_LINEART, 1},
    {1, QDX450_MODE_GRAY, 8},
    {2, QDX450_MODE_COLOR, 24},
}};
inline const ImageMode& imageModeFromFile(int32_t mode) {
  return (mode == 0 || mode == 1) ? kImageModes[mode] : kImageModes[2];
}

inline constexpr std::array<int16_t, 7> kResolutions = {75, 100, 150, 200, 300, 400, 600};

// The size a preset stands for, or nullptr (custom, unknown).
const PaperPreset* findPreset(int32_t scanSize);
// The preset of exactly this size, else the custom size.
int32_t scanSizeForArea(int32_t width, int32_t height);

// Barcode option bits, those of the shared barcode reading.
using postprocess::kBarcode1D;
using postprocess::kBarcode2D;
using postprocess::kBarcodeClipboard;
using postprocess::kBarcodeFile;
using postprocess::kBarcodeLicence;
using postprocess::kBarcodePrimaryInfo;
using postprocess::kBarcodeRawElements;

struct ScanSettings {
  ScanParameter parameter{};  // goes unchanged to the device library
  int32_t ScanSize = 0;
  int32_t Crop = 0;
  int32_t DeSkew = 0;
  int32_t AutoFeed = 0;
  int32_t OutType = 0;  // 0 one side, 1 two sides
  int32_t DuplexMode =
      0;  // 0 separate, 1 front above back, 2 front left, 3 back above, 4 back left
  int32_t NumCards = 0;
  int32_t CaliCheck = 0;
  int16_t DPIMsgCount = 0;
  int32_t bcodeParam = 0;
  std::string bcodePath;
  int16_t Brightness = 0;
  int16_t Contrast = 0;
  int16_t Gamma = 0;
  int16_t Highlight = 0;
  int16_t Shadow = 0;
};

// The scan area as the preview shows it: 1/100 inch, x from the preview's left edge, which is
// the far side of the bed from the border the card rests against (device x = 0 is the preview's
// right edge).
struct PreviewArea {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// One tone table per colour channel; only the preview display uses them.
using CorrectionTables = std::array<std::array<uint8_t, 256>, 3>;

struct SourceSettings {
  ScanSettings scan;
  PreviewArea preview;
  CorrectionTables tables{};
};

// <AppData>/Orvel/ORV450.ini, creating the folder; nullopt when the folder cannot be made.
std::optional<std::filesystem::path> SettingsFilePath();

int32_t ReadSettingInt(std::string_view section, std::string_view key, int32_t def);
std::string ReadSettingString(std::string_view section, std::string_view key, std::string_view def);
void WriteSetting(std::string_view section, std::string_view key, std::string_view text);
void WriteSettingInt(std::string_view section, std::string_view key, int64_t value);

// The scanner's size when the device cannot tell: 4.10 x 9.00 in.
inline constexpr uint16_t kNominalMaxWidth = 410;
inline constexpr uint16_t kNominalMaxLength = 900;

// The device's description, or the nominal sizes when it cannot be had.
ScannerAbility readAbility(QDX450_GetScannerAbilityFn getAbility);

void LoadScanSettings(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility);

// The settings window's controls as SaveDialogSettings takes them.
// The settings window's image-type buttons, in the order of kImageModes after None.
enum class ImageType { None, BlackAndWhite, Grayscale, Truecolor };
struct DialogChoices {
  int32_t paperSize = 0;   // checked paper-size button, 0 when none
  int16_t resolution = 0;  // checked resolution button, 0 when none
  ImageType imageType = ImageType::None;
  int16_t brightness = 0;  // slider position
  int32_t outType = -1;    // 0 single side, 1 two sides, -1 neither checked
  bool crop = false;
  bool deskew = false;
  bool autoFeed = false;
};
void SaveDialogSettings(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility,
                        const DialogChoices& choices);

// The settings window's paper-size choices.
void ChoosePresetSize(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility,
                      int32_t scanSize);
void ChooseCustomSize(SourceSettings& settings, QDX450_GetScannerAbilityFn getAbility);

void RebuildCorrectionTables(SourceSettings& settings, QDX450_CreateGammaTableFn createGammaTable);

}  // namespace orvel::twain
