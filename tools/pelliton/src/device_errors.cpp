/*
 * Turns device error codes into the user's text through device::errorText.
 */
#include "device_errors.h"

#include "orvel/device/error_texts.h"

namespace orvel::pelliton {

std::string_view deviceErrorText(std::uint16_t code) { return device::errorText(code); }

}  // namespace orvel::pelliton
