// The source's string table and its fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::twain {

// String-table entries 0 to 3: maker, product family, product name (also the settings window's
// title) and version text.
inline constexpr std::string_view kStringTable[] = {"Orvel", "TWAIN", "Pelliton 450 v5.05",
                                                    "Version 1.0"};
inline constexpr int kStringManufacturer = 0;
inline constexpr int kStringProductFamily = 1;
inline constexpr int kStringProductName = 2;
inline constexpr int kStringVersionInfo = 3;

// Caption of the device-error boxes and prompts.
inline constexpr std::string_view kDeviceCaption = "Pelliton 450";

// The failure box's text for a condition code.
std::string_view conditionText(uint16_t conditionCode);

}  // namespace orvel::twain
