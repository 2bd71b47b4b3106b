/*
 * Loads the device library, tracing why when it cannot, and maps the library's error codes to SANE
 * statuses.
 */
#include "device.h"

#include <string>

#include "orvel/platform/trace.h"

namespace orvel::sane {

std::unique_ptr<DeviceLibrary> loadDeviceLibrary() {
  std::string error;
  auto library = DeviceLibrary::load(DeviceLibrary::defaultFile(), &error);
  if (!library) ORV_TRACE(1, "libsane-pelliton: ", "%s", error.c_str());
  return library;
}

// Relies on lastError still holding the result of the failed HasDevice call.
SANE_Status probeFailureStatus(const DeviceExports& device) {
  return device.lastError() == QDX450_ERROR_NOT_COMPLETED ? SANE_STATUS_DEVICE_BUSY
                                                          : SANE_STATUS_IO_ERROR;
}

// Example: NO_PAPER gives NO_DOCS; NOT_COMPLETED gives IO_ERROR when HasDevice answers, else busy
// or I/O error from probeFailureStatus.
SANE_Status failureStatus(const DeviceExports& device, std::uint16_t code) {
  switch (code) {
    case QDX450_ERROR_NO_PAPER:
      return SANE_STATUS_NO_DOCS;
    case QDX450_ERROR_NOT_COMPLETED:
      // The scanner answers and is free: the operation itself could not reach it.
      return device.HasDevice() ? SANE_STATUS_IO_ERROR : probeFailureStatus(device);
    default:
      return SANE_STATUS_IO_ERROR;
  }
}

}  // namespace orvel::sane
