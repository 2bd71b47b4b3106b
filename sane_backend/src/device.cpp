#include "device.h"

#include <type_traits>

#include "orvel/platform/trace.h"

namespace orvel::sane {

std::uint16_t DeviceExports::lastError() const {
  std::uint16_t code = 0;
  GetLastErrorCode(&code);
  return code;
}

SANE_Status DeviceExports::failureStatus(std::uint16_t code) const {
  switch (code) {
    case QDX450_ERROR_NO_PAPER:
      return SANE_STATUS_NO_DOCS;
    case QDX450_ERROR_NOT_COMPLETED:
      if (!HasDevice()) return lastError() == QDX450_ERROR_NOT_COMPLETED ? SANE_STATUS_DEVICE_BUSY : SANE_STATUS_IO_ERROR;
      return SANE_STATUS_IO_ERROR;
    default:
      return SANE_STATUS_IO_ERROR;
  }
}

std::unique_ptr<DeviceLibrary> DeviceLibrary::load() {
  const std::string file = platform::libraryFileName("orv450.dll");
  std::string error;
  auto library = platform::DynamicLibrary::load(file, &error);
  if (!library) {
    ORV_TRACE(1, "libsane-pelliton: ", "cannot load %s: %s", file.c_str(), error.c_str());
    return nullptr;
  }
  std::unique_ptr<DeviceLibrary> device(new DeviceLibrary(std::move(library)));
  bool complete = true;
  auto bind = [&](auto& slot, const char* name) {
    slot = device->library_->entry<std::remove_reference_t<decltype(slot)>>(name);
    if (slot == nullptr) {
      ORV_TRACE(1, "libsane-pelliton: ", "%s has no export %s", file.c_str(), name);
      complete = false;
    }
  };
  DeviceExports& e = device->exports_;
  bind(e.InitializeDriver, "QDX450_InitializeDriver");
  bind(e.TerminateDriver, "QDX450_TerminateDriver");
  bind(e.DoCalibration, "QDX450_DoCalibration");
  bind(e.HasDevice, "QDX450_HasDevice");
  bind(e.ButtonState, "QDX450_ButtonState");
  bind(e.IsPaperIn, "QDX450_IsPaperIn");
  bind(e.StartScan, "QDX450_StartScan");
  bind(e.SetScanParameter, "QDX450_SetScanParameter");
  bind(e.StartScanPage, "QDX450_StartScanPage");
  bind(e.ReadData, "QDX450_ReadData");
  bind(e.StopScanPage, "QDX450_StopScanPage");
  bind(e.StopScan, "QDX450_StopScan");
  bind(e.GetScannerAbility, "QDX450_GetScannerAbility");
  bind(e.GetLastErrorCode, "QDX450_GetLastErrorCode");
  bind(e.IsNeedCalibration, "QDX450_IsNeedCalibration");
  return complete ? std::move(device) : nullptr;
}

}  // namespace orvel::sane
