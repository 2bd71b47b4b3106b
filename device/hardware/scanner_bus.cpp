#include "hardware/scanner_bus.h"

#include <cstdlib>
#include <filesystem>

#include "hardware/device_settings.h"
#include "hardware/libusb_bus.h"

#ifdef ORV_HAVE_VIRTUAL_SCANNER
#include "orvel/vscan/virtual_scanner.h"
#endif

namespace orvel::device {
namespace {

#ifdef ORV_SCANNER_VENDOR_ID
constexpr uint16_t kBuildVendor = ORV_SCANNER_VENDOR_ID;
#else
constexpr uint16_t kBuildVendor = 0;
#endif

// Stands in for the virtual scanner in a build without it: nothing to probe.
class EmptyBus final : public usb::Bus {
 public:
  std::size_t candidateCount() override { return 0; }
  std::unique_ptr<usb::Device> open(std::size_t) override { return nullptr; }
};

}  // namespace

std::unique_ptr<usb::Bus> makeScannerBus() {
  // Set at all, even empty, the variable keeps every real device out of reach.
  if (const char* dir = std::getenv("ORV450_VIRTUAL_SCANNER"); dir != nullptr) {
#ifdef ORV_HAVE_VIRTUAL_SCANNER
    return vscan::makeVirtualBus(std::filesystem::path(dir));
#else
    return std::make_unique<EmptyBus>();
#endif
  }
  return makeLibusbBus(configuredScannerIds(deviceSettingsFile(), kBuildVendor));
}

}  // namespace orvel::device
