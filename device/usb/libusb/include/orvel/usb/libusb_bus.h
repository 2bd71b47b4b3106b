// Real scanners, reached with libusb-1.0. Only devices whose identifiers are configured are ever
// opened (see device_settings.h); each one is used through its first interface with a bulk IN
// and a bulk OUT endpoint.
//
// Transfers are asynchronous so that a limit can be kept: a transfer that reaches it is cancelled
// and the call waits for the cancellation to complete before the buffer goes back to its owner.
// A stalled bulk endpoint has its halt cleared before the call returns Stall; a device that has
// been unplugged is closed at once and answers NoDevice from then on.
#pragma once

#include <memory>

#include "orvel/device/device_settings.h"
#include "orvel/usb/usb_device.h"

namespace orvel::device {

// A bus without candidates when `ids` names no vendor or libusb cannot start.
std::unique_ptr<usb::Bus> makeLibusbBus(ScannerIds ids);

}  // namespace orvel::device
