// What the tool tells a user and a script: device error codes in words, and the exit status.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::pelliton {

// Exit statuses a script can rely on; --help lists them. A stop by a signal exits with 128 plus
// the signal number (130 for Ctrl-C), as shells report it.
enum class ExitStatus : int {
  Done = 0,
  Failure = 1,      // the output file could not be written, the device library could not be loaded
  Usage = 2,        // bad command line, or an area the scanner cannot scan
  NoScanner = 3,    // no scanner answers (unplugged, switched off, no permission)
  NoCard = 4,       // no card came within the wait
  Busy = 5,         // another program uses the scanner
  DeviceError = 6,  // the scanner reported an error
  Interrupted = 130,
};

// The user's text for a device error code (codes 100 to 113; every other code has one text).
std::string_view deviceErrorText(std::uint16_t code);

}  // namespace orvel::pelliton
