// The device library's exports as the tool uses them, bound by name from liborv450.so the way
// the data source binds them: the tool links nothing of the device library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orv450.h"
#include "orvel/platform/dynamic_library.h"

namespace orvel::pelliton {

// The exports the tool calls. Tests fill this with functions of their own.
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

  // The last error code of this process.
  std::uint16_t lastError() const;
};

class DeviceLibrary {
 public:
  // "orv450.dll" as the data source names it: liborv450.so.
  static std::string defaultFile();

  // A library that may drive the attached scanner, and the library it hands a scanner of the
  // other generation on to (empty: none).
  struct Candidate {
    std::string file;
    std::string forwardsTo;
  };
  // In the order they are tried: the older generation's build first (it drives its own
  // scanners, 0x0601 to 0x0607, and hands any other on to liborv450n64.so), then the default.
  static std::vector<Candidate> candidates();

  // Loads `file` and binds every export; nullptr with a reason in `error` when the library
  // cannot be loaded or lacks an export.
  static std::unique_ptr<DeviceLibrary> load(const std::string& file, std::string* error);

  // The first of `candidates` that loads and finds a scanner (QDX450_HasDevice) of its own, not
  // through the library it hands scanners on to; its file in `chosen`. When none does, the last
  // candidate that loads is kept, so that the caller reports the missing scanner as usual;
  // nullptr with the reason in `error` when none loads.
  static std::unique_ptr<DeviceLibrary> find(const std::vector<Candidate>& candidates,
                                             std::string* chosen, std::string* error);

  const DeviceExports& exports() const { return exports_; }

 private:
  explicit DeviceLibrary(std::unique_ptr<platform::DynamicLibrary> library)
      : library_(std::move(library)) {}
  std::unique_ptr<platform::DynamicLibrary> library_;
  DeviceExports exports_;
};

}  // namespace orvel::pelliton
