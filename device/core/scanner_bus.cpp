#include "core/scanner_bus.h"

#include <cstdlib>
#include <filesystem>

#include "orvel/device/device_settings.h"
#include "orvel/usb/libusb_bus.h"
#include "orvel/vscan/virtual_scanner.h"

namespace orvel::device {

std::unique_ptr<usb::Bus> makeScannerBus() {
  // Set at all, even empty, the variable keeps every real device out of reach.
  if (const char* dir = std::getenv("ORV450_VIRTUAL_SCANNER"); dir != nullptr)
    return vscan::makeVirtualBus(std::filesystem::path(dir));
  return makeLibusbBus(configuredScannerIds(deviceSettingsFile(), kBuildVendor));
}

}  // namespace orvel::device
