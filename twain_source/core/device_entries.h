// The device library as the source uses it: liborv450.so loaded by name at every open and 18 of
// its exports bound by name (the single-line scan is not used).
#pragma once

#include <memory>
#include <string>

#include "orv450.h"

namespace orvel::twain {

struct DeviceEntries {
  QDX450_InitializeDriverFn InitializeDriver = nullptr;
  QDX450_TerminateDriverFn TerminateDriver = nullptr;
  QDX450_DoCalibrationFn DoCalibration = nullptr;
  QDX450_GetScannerAbilityFn GetScannerAbility = nullptr;
  QDX450_SetScanParameterFn SetScanParameter = nullptr;
  QDX450_StartScanFn StartScan = nullptr;
  QDX450_StopScanFn StopScan = nullptr;
  QDX450_ReadDataFn ReadData = nullptr;
  QDX450_GetLastErrorCodeFn GetLastErrorCode = nullptr;
  QDX450_IsNeedCalibrationFn IsNeedCalibration = nullptr;
  QDX450_HasDeviceFn HasDevice = nullptr;
  QDX450_ButtonStateFn ButtonState = nullptr;
  QDX450_IsPaperInFn IsPaperIn = nullptr;
  QDX450_ScanBMPImageFn ScanBMPImage = nullptr;
  QDX450_MotorMoveFn MotorMove = nullptr;
  QDX450_StartScanPageFn StartScanPage = nullptr;
  QDX450_StopScanPageFn StopScanPage = nullptr;
  QDX450_CreateGammaTableFn CreateGammaTable = nullptr;
};

// A bound device library; unloading it is the destructor's job.
class DeviceBinding {
 public:
  virtual ~DeviceBinding() = default;
  const DeviceEntries& entries() const { return entries_; }

 protected:
  DeviceEntries entries_;
};

// Loads "orv450.dll" (liborv450.so) and binds the 18 entries; nullptr, with the loader's or the
// missing entry's name in `error`, when the library is missing or incomplete.
std::unique_ptr<DeviceBinding> bindDeviceLibrary(std::string* error);

// How the source binds its device library; tests and the fuzz target put in their own.
using DeviceBinder = std::unique_ptr<DeviceBinding> (*)(std::string* error);

}  // namespace orvel::twain
