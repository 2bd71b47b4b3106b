/*
 * Turns device library error codes into user-facing text and shows them in a single-button message
 * box.
 */
#include "device_errors.h"

#include "../core/message_box.h"
#include "../core/source_strings.h"
#include "orvel/device/error_texts.h"

namespace orvel::twain {

std::string_view deviceErrorText(uint16_t code) { return device::errorText(code); }

// Leaves the buttons and the remaining box fields at their defaults, so the box carries only the
// fixed device caption and the code's text.
void ShowDeviceError(uint16_t code) {
  BoxRequest box;
  box.caption = kDeviceCaption;
  box.text = deviceErrorText(code);
  showMessageBox(box);
}

}  // namespace orvel::twain
