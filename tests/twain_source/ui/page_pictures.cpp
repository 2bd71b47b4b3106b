/*
 * Renders the preview-area dialog, the duplex and barcode pages and the calibration reminder from
 * their real widgets into PNG files. A source's settings are loaded, and its tone tables are then
 * replaced with identity tables. A synthetic preview of the sample card is written as a 24-bit BMP
 * into a temporary folder, because the area dialog reads its preview from a file. Each widget is
 * built in its own scope, sized and grabbed by `save`, and destroyed before the next one.
 */
#include "page_pictures.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/data_source.h"
#include "orvel/imaging/bmp_file.h"
#include "sample_card.h"
#include "ui/calibrate_dialog.h"
#include "ui/page_services.h"
#include "ui/preview_dialog.h"
#include "ui/select_rect.h"

namespace {

using namespace orvel;

// The preview the virtual scanner makes of the sample card: the dark paper path of the whole
// bed at 75 dpi with the card against the right-hand border, its top edge first.
QImage samplePreview(const ScannerAbility& ability) {
  const int dpi = twain::ui::kPreviewDpi;
  // The scanner's maximum sizes are in hundredths of an inch, so × dpi / 100 gives pixels; for
  // example, 410 at 75 dpi gives 307.
  QImage bed(ability.maxWidth * dpi / 100, ability.maxLength * dpi / 100, QImage::Format_RGB888);
  bed.fill(QColor(22, 22, 24));
  const pelliton::PageImage card = pelliton::drawSampleCard(pelliton::CardSide::Front);
  // This QImage wraps the card's pixel buffer without copying, using the card's own row length as
  // its stride. `scaled` then makes the independent copy that is used afterwards.
  const QImage full(card.pixels.data(), static_cast<int>(card.width), static_cast<int>(card.height),
                    static_cast<qsizetype>(card.rowBytes()), QImage::Format_RGB888);
  const QImage small = full.scaled(static_cast<int>(card.width) * dpi / card.dpi,
                                   static_cast<int>(card.height) * dpi / card.dpi,
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The card is placed flush with the right edge, starting at the top row, and rows beyond the
  // bed's height are dropped.
  for (int y = 0; y < small.height() && y < bed.height(); ++y)
    for (int x = 0; x < small.width(); ++x)
      bed.setPixel(bed.width() - small.width() + x, y, small.pixel(x, y));
  return bed;
}

bool writePreview(const std::string& path, const QImage& image) {
  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  if (!file.Create(path, 24, twain::ui::kPreviewDpi, image.width(), image.height(), false))
    return false;
  std::vector<uint8_t> rows;
  for (int y = 0; y < image.height(); ++y)
    rows.insert(rows.end(), image.constScanLine(y), image.constScanLine(y) + 3 * image.width());
  // Succeeds only when every row was written.
  return file.WritePixelRows(0, 0, image.height(), image.width(), rows) ==
         static_cast<uint32_t>(image.height());
}

void save(QWidget& widget, const QDir& folder, const char* name) {
  widget.ensurePolished();
  // After adjustSize, the widget is kept at least at its minimum size so that the grab is not
  // clipped.
  widget.adjustSize();
  widget.resize(widget.size().expandedTo(widget.minimumSize()));
  widget.grab().save(folder.filePath(QString::fromLatin1(name)));
}

}  // namespace

void takePagePictures(const QString& folder) {
  QDir dir(folder);
  dir.mkpath(QStringLiteral("."));

  twain::DataSource source;
  twain::SourceSettings& settings = source.settings();
  twain::LoadScanSettings(settings, nullptr);
  // Neutral tables: the defaults' brightness, contrast and gamma change nothing.
  for (auto& table : settings.tables)
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  const ScannerAbility ability = twain::readAbility(nullptr);

  QTemporaryDir temp;
  const std::string previewFile = temp.filePath(QStringLiteral("PreFrnt.bmp")).toStdString();
  // If the temporary folder is unusable, no preview file is written and the dialog gets a path
  // with nothing behind it. The folder and its preview are removed when `temp` is destroyed at the
  // end of the function.
  if (temp.isValid()) writePreview(previewFile, samplePreview(ability));
  {
    twain::ui::CSelectRect dialog(nullptr, settings, ability, previewFile);
    save(dialog, dir, "preview-select-area.png");
  }
  {
    std::unique_ptr<QWidget> page(twain::ui::CreateDuplexPage(nullptr, source));
    save(*page, dir, "duplex-page.png");
  }
  {
    std::unique_ptr<QWidget> page(twain::ui::CreateBarcodePage(nullptr, source));
    save(*page, dir, "barcode-page.png");
  }
  {
    twain::ui::CCalibrateDlg dialog(nullptr, source);
    save(dialog, dir, "calibration-reminder.png");
  }
}
