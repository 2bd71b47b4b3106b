/*
 * Scans a whole-bed preview into a temporary bitmap, then opens the area selection over that
 * bitmap and stores the chosen area in the source settings. RunPreview holds the job's busy flag
 * for the whole sequence. It first asks a question (the card prompt, or whether to preview at
 * all), then runs PreviewScan, then runs SelectScanArea whether or not a scan took place. That
 * last step means an older preview file can be the one shown. PreviewScan builds its scan record
 * from the device's ability and the settings file, checks for paper, and has a ScanFlow write the
 * file.
 */
#include "preview_dialog.h"

#include "check_thread.h"
#include "core/data_source.h"
#include "core/message_box.h"
#include "flow/scan_flow.h"
#include "page_services.h"
#include "select_rect.h"

namespace orvel::twain::ui {
namespace {

// Marks the source busy while the preview runs, so that the polling thread leaves the scanner
// alone.
class BusyMark {
 public:
  // Sets the flag when constructed and writes 0 when destroyed, so every return from RunPreview
  // clears it; it does not restore whatever value the flag held before.
  explicit BusyMark(std::atomic<int32_t>& busy) : busy_(busy) { busy_ = 1; }
  ~BusyMark() { busy_ = 0; }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<int32_t>& busy_;
};

// The box has an empty caption; the answer is whatever the message-box seam returns for this
// request.
BoxAnswer ask(QWidget* page, std::string_view text, BoxButtons buttons, BoxAnswer def) {
  BoxRequest box;
  box.owner = page;
  box.caption = "";
  box.text = text;
  box.buttons = buttons;
  box.defaultAnswer = def;
  return showMessageBox(box);
}

// Cancel here skips only the scan; RunPreview still goes on to the area selection.
void previewWithCard(QWidget* page, DataSource& source) {
  if (ask(page, kPlaceCardText, BoxButtons::OkCancel, BoxAnswer::Ok) == BoxAnswer::Ok)
    PreviewScan(source);
}

}  // namespace

std::optional<std::string> previewFilePath() { return tempFile("PreFrnt.bmp"); }

// The bed's full width and length become the scan size, narrowed to 16 bits; every tone channel
// gets gamma 100 over the full 0 to 255 range, with no brightness or contrast change.
ScanParameter previewParameter(const ScannerAbility& ability) {
  ScanParameter p{};
  p.width = static_cast<int16_t>(ability.maxWidth);
  p.height = static_cast<int16_t>(ability.maxLength);
  p.xDpi = p.yDpi = kPreviewDpi;
  p.mode = QDX450_MODE_COLOR;
  p.bitsPerPixel = 24;
  for (ScanTone* tone : {&p.red, &p.green, &p.blue}) {
    tone->brightness = 0;
    tone->contrast = 0;
    tone->gamma = 100;
    tone->highlight = 255;
    tone->shadow = 0;
  }
  p.trimEdge = 1;
  p.leftSkip = static_cast<int16_t>(ReadSettingInt("Parameter", "leftSkip", 0));
  p.rightSkip = static_cast<int16_t>(ReadSettingInt("Parameter", "rightSkip", 0));
  // When the settings file has no scanspeed entry, 5400 is used.
  p.scanSpeed = static_cast<int16_t>(ReadSettingInt("Parameter", "scanspeed", 5400));
  p.feedDir = 0;
  return p;
}

// Returns false without scanning when there is no device, no temporary path, or the paper check
// fails; otherwise it returns the flow's own result.
bool PreviewScan(DataSource& source) {
  const DeviceEntries* device = source.device();
  const auto path = previewFilePath();
  if (device == nullptr || !path) return false;
  const ScanParameter parameter = previewParameter(readAbility(device->GetScannerAbility));
  if (!CheckThread::askPaperIn(device->IsPaperIn, 0.2f)) return false;
  ScanFlow flow(*device, source.settings().scan, source.job(), source.flowUi(), {});
  return flow.ScanImageToFile(*path, parameter);
}

bool SelectScanArea(QWidget* page, DataSource& source) {
  SourceSettings& settings = source.settings();
  const ScannerAbility ability =
      readAbility(source.device() != nullptr ? source.device()->GetScannerAbility : nullptr);
  // Kept so the accepted area can be compared with it and so selectedArea starts from it.
  const PreviewArea before = settings.preview;
  CSelectRect dialog(page, settings, ability, previewFilePath().value_or(std::string()));
  if (dialog.exec() != QDialog::Accepted) return false;
  settings.preview = dialog.selectedArea(before);
  const PreviewArea& after = settings.preview;
  // Only a change of size switches to the custom size. acceptedArea keeps a moved area's width and
  // height exact in 1/100 inch, so moving a 3.60 by 2.20 in area leaves a preset ScanSize in
  // place.
  if (after.right - after.left != before.right - before.left ||
      after.bottom - after.top != before.bottom - before.top)
    settings.scan.ScanSize = kSizeCustom;
  return true;
}

bool RunPreview(QWidget* page, DataSource& source, PreviewStart start) {
  // The mark lasts through the questions, the scan and the modal selection dialog.
  BusyMark busy(source.job().gBusy);
  // PreviewStart::Preview goes straight to the card prompt; any other start asks first, and a No
  // still leads to the area selection.
  if (start == PreviewStart::Preview)
    previewWithCard(page, source);
  else if (ask(page, kAskPreviewText, BoxButtons::YesNo, BoxAnswer::Yes) == BoxAnswer::Yes)
    previewWithCard(page, source);
  return SelectScanArea(page, source);
}

}  // namespace orvel::twain::ui
