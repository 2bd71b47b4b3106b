// The bus the device probe searches: with ORV450_VIRTUAL_SCANNER=<dir> set, the virtual scanner
// of <dir> alone and no real USB device; otherwise the configured real scanners (libusb_bus.h).
#pragma once

#include <memory>

#include "orvel/usb/usb_device.h"

namespace orvel::device {

std::unique_ptr<usb::Bus> makeScannerBus();

}  // namespace orvel::device
