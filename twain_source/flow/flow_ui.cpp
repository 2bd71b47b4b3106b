/*
 * Supplies the status texts and the window-less FlowUi that the scan flow falls back on. Status
 * changes go to the trace sink, and a change is written only when the code is real and differs
 * from the last one. The next-card prompt is an OK/Cancel message box that polls for the card's
 * arrival.
 */
#include "flow_ui.h"

#include "../core/message_box.h"
#include "../core/source_strings.h"
#include "orvel/platform/trace.h"

namespace orvel::twain {
namespace {

class WindowlessUi final : public FlowUi {
 public:
  void SetStatus(int code) override {
    // kStatusUnchanged and repeats of the last code write nothing, so the polling thread cannot
    // flood the trace.
    if (code == kStatusUnchanged || code == last_) return;
    last_ = code;
    ORV_TRACE(2, "CardSource::", "SetStatus %s", std::string(statusText(code)).c_str());
  }

  bool PromptNextCard(std::string_view text, const std::function<bool()>& cardArrived) override {
    BoxRequest box;
    box.caption = kDeviceCaption;
    box.text = text;
    box.buttons = BoxButtons::OkCancel;
    box.defaultAnswer = BoxAnswer::Cancel;
    box.waitFor = cardArrived;
    box.waitLimit = kPromptLimit;
    box.waitTick = kPromptTick;
    // Only an Ok answer lets the scan go on, whether the user pressed it or the card's arrival
    // ended the box. Cancel, the default, is also the answer when the time limit runs out.
    return showMessageBox(box) == BoxAnswer::Ok;
  }

 private:
  // Starts at -1, which matches no status code, so the first real status is always traced.
  int last_ = -1;
};

}  // namespace

std::string_view statusText(int code) {
  switch (code) {
    case kStatusReady:
      return "Ready";
    case kStatusWaiting:
      return "Waiting for input card";
    case kStatusInitializing:
      return "Initializing scanner...";
    case kStatusTransferring:
      return "Transferring data...";
    // Unknown codes, including kStatusUnchanged, get an empty text.
    default:
      return "";
  }
}

FlowUi& windowlessUi() {
  // There is one instance for the whole process, so the last traced status carries over from one
  // job to the next.
  static WindowlessUi ui;
  return ui;
}

}  // namespace orvel::twain
