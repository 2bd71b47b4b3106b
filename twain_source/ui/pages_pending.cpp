// Placeholders until the preview, the calibration reminder and the other pages are built: the
// buttons that open them do nothing and the sheet holds the "Settings" page only.
#include "page_services.h"

namespace orvel::twain::ui {

bool RunPreview(QWidget*, DataSource&, PreviewStart) { return false; }
void RunCalibrationReminder(QWidget*, DataSource&) {}
QWidget* CreateDuplexPage(QWidget*, DataSource&) { return nullptr; }
QWidget* CreateBarcodePage(QWidget*, DataSource&) { return nullptr; }

}  // namespace orvel::twain::ui
