// The device library's exports as the backend calls them, bound by name from liborv450.so: the
// backend links nothing of the device library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orv450.h"
#include "orvel/platform/dynamic_library.h"
#include "pelliton/sane.h"

namespace orvel::sane {

struct DeviceExports {
  QDX450_InitializeDriverFn InitializeDriver = nullptr;
  QDX450_TerminateDriverFn TerminateDriver = nullptr;
  QDX450_DoCalibrationFn DoCalibration = nullptr;
  QDX450_HasDeviceFn HasDevice = nullptr;
  QDX450_ButtonStateFn ButtonState = nullptr;
  QDX450_IsPaperInFn IsPaperIn = nullptr;
  QDX450_StartScanFn StartScan = nullptr;
  QDX450_SetScanParameterFn SetScanParameter = nullptr;
  QDX450_StartScanPageFn StartScanPage = nullptr;
  QDX450_ReadDataFn ReadData = nullptr;
  QDX450_StopScanPageFn StopScanPage = nullptr;
  QDX450_StopScanFn StopScan = nullptr;
  QDX450_GetScannerAbilityFn GetScannerAbility = nullptr;
  QDX450_GetLastErrorCodeFn GetLastErrorCode = nullptr;
  QDX450_IsNeedCalibrationFn IsNeedCalibration = nullptr;

  std::uint16_t lastError() const;
  // The status a failed lock export's code stands for. A "not completed" code is what a taken
  // lock and a device that would not open both leave, so the presence probe tells them apart.
  SANE_Status failureStatus(std::uint16_t code) const;
};

class DeviceLibrary {
 public:
  // Loads liborv450.so by name and binds every export; nullptr when it cannot.
  static std::unique_ptr<DeviceLibrary> load();
  const DeviceExports& exports() const { return exports_; }

 private:
  explicit DeviceLibrary(std::unique_ptr<platform::DynamicLibrary> library) : library_(std::move(library)) {}
  std::unique_ptr<platform::DynamicLibrary> library_;
  DeviceExports exports_;
};

}  // namespace orvel::sane
