// The settings window's pieces beside the "Settings" page: the preview with area selection, the
// calibration reminder, and the "Duplex" and "Barcode" pages. The "Settings" page and the
// property sheet call these; each runs on the thread that runs the windows.
#pragma once

class QWidget;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

// Which button opened the area selection: "Preview" scans a new preview first; "Paper Size ..."
// shows the last one.
enum class PreviewStart { Preview, PaperSize };

// Runs the preview scan (for PreviewStart::Preview) and the "Preview: Select Scan Area" dialog,
// modal over `page`. True when the user accepted an area; the area is then stored through the
// settings file as the dialog's OK does.
// On true, PreviewArea holds the new area and ScanSize is the custom size when the area's size
// changed; the page then shows its settings again and stores them (SaveDialogSettings). The
// source counts as busy (gBusy) while this runs.
bool RunPreview(QWidget* page, DataSource& source, PreviewStart start);

// The calibration reminder, modal over `page`. The calibration itself runs on a thread of its own
// while the dialog stays responsive; the source counts as busy meanwhile.
void RunCalibrationReminder(QWidget* page, DataSource& source);

// The property sheet's other pages, made when the window is built; `parent` becomes their owner.
QWidget* CreateDuplexPage(QWidget* parent, DataSource& source);
// Only when the barcode library is available.
QWidget* CreateBarcodePage(QWidget* parent, DataSource& source);

}  // namespace orvel::twain::ui
