// The preview scan of the whole bed and the area selection that follows it, as the settings
// page's "Preview" and "Paper Size ..." buttons run them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv450.h"

class QWidget;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

inline constexpr std::string_view kPlaceCardText =
    "To scan a preview image, place a card on the scanner now.\nThen click OK to continue.";
inline constexpr std::string_view kAskPreviewText = "Would you like to scan a preview image?";
inline constexpr int kPreviewDpi = 75;

// The last preview: "PreFrnt.bmp" in the private temporary folder.
std::optional<std::string> previewFilePath();

// The record of a preview: the whole bed at 75 dpi in colour, neutral tones, and the edge skips
// of the settings file with 0 (not a scan's 40 and 73) when they are absent.
ScanParameter previewParameter(const ScannerAbility& ability);

// Scans the card in the feeder into the preview file. Without a card (or an open device) nothing
// is scanned and false is returned; an older preview file stays.
bool PreviewScan(DataSource& source);

// The area selection on the last preview, modal over `page`. True when accepted: PreviewArea then
// holds the new area, and ScanSize is the custom size when the area's size changed.
bool SelectScanArea(QWidget* page, DataSource& source);

}  // namespace orvel::twain::ui
