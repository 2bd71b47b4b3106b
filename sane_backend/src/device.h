// The device library's exports as the backend calls them: bound by name from liborv450.so with
// the binding the pelliton tool uses, so the backend links nothing of the device library.
#pragma once

#include <cstdint>
#include <memory>

#include "device_library.h"  // tools/pelliton/src
#include "pelliton/sane.h"

namespace orvel::sane {

using pelliton::DeviceExports;
using pelliton::DeviceLibrary;

// Loads liborv450.so by name and binds every export; nullptr (with a trace) when it cannot.
std::unique_ptr<DeviceLibrary> loadDeviceLibrary();

// The status a failed lock export's code stands for. A "not completed" code is what a taken lock
// and a device that would not open both leave, so the presence probe tells them apart.
SANE_Status failureStatus(const DeviceExports& device, std::uint16_t code);
// After a failed QDX450_HasDevice: busy when the lock was taken, else the scanner is not there.
SANE_Status probeFailureStatus(const DeviceExports& device);

}  // namespace orvel::sane
