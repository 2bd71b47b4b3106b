// The texts of the device library's error codes as the user sees them.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::twain {

std::string_view deviceErrorText(uint16_t code);

// A modal box without owner, caption "Pelliton 450", the code's text, one OK button.
void ShowDeviceError(uint16_t code);

}  // namespace orvel::twain
