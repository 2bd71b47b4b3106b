// Pictures of the preview dialog and of the settings window's smaller pieces for the
// documentation, taken from the real widgets.
#pragma once

#include <QString>

// Writes preview-select-area.png (the area selection over a preview of the sample card),
// duplex-page.png, barcode-page.png and calibration-reminder.png into `folder` (created when
// missing). Needs a QApplication; reads the settings file of the current user for the pages'
// state and writes nothing else.
void takePagePictures(const QString& folder);
