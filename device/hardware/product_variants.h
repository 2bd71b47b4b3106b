// The scanner models differ in a few rules, told apart by the USB product identifier of the
// accepted device. One predicate per rule, so every rule that tests the identifier reads here.
#pragma once

#include <cstdint>

namespace orvel::device {

// Models from 0x0609 on: the calibration windows start earlier on the readout line.
constexpr bool calibrationStartsEarlier(uint16_t productId) { return productId >= 0x0609; }

// Grey, halftone and black-and-white scans read one colour channel from the chip; other models
// always scan colour and convert in software.
constexpr bool scansOneChannel(uint16_t productId) {
  return productId == 0x0605 || productId == 0x0607 || productId >= 0x0609;
}

// The feed-out after a page is skipped when the scan thread already saw the page end (the
// card left during the post-feed).
constexpr bool skipsFeedOutAfterPageEnd(uint16_t productId) {
  return productId == 0x0605 || productId >= 0x0609;
}

// Model 0x060B: chip initialisation clears bit 5 of register 0x32 (all others set it), and the
// paper query switches two outputs off when no paper is present.
constexpr bool isModel060B(uint16_t productId) { return productId == 0x060B; }

}  // namespace orvel::device
