/*
 * Loads a device library and binds its fifteen QDX450_ exports, failing the load as a whole if any
 * export is missing. find tries the candidates in order and returns the first that loads, does not
 * forward to another library, and reports a device. Otherwise it returns the last library that
 * loaded, or null with the latest load failure as the reason.
 */
#include "device_library.h"

namespace orvel::pelliton {

std::uint16_t DeviceExports::lastError() const {
  // Stays 0 if the call writes no code.
  std::uint16_t code = 0;
  GetLastErrorCode(&code);
  return code;
}

std::string DeviceLibrary::defaultFile() { return platform::libraryFileName("orv450.dll"); }

std::vector<DeviceLibrary::Candidate> DeviceLibrary::candidates() {
  // Order matters: the first candidate, which names a forwarding target, is tried before the
  // default file, which names none.
  return {{platform::libraryFileName("ORV45064.dll"), platform::libraryFileName("ORV450n64.dll")},
          {defaultFile(), ""}};
}

std::unique_ptr<DeviceLibrary> DeviceLibrary::find(const std::vector<Candidate>& candidates,
                                                   std::string* chosen, std::string* error) {
  std::unique_ptr<DeviceLibrary> fallback;
  std::string fallbackFile;
  for (const Candidate& candidate : candidates) {
    std::string reason;
    std::unique_ptr<DeviceLibrary> library = load(candidate.file, &reason);
    if (!library) {
      // The reason is recorded only until some library has loaded, so it explains the failures
      // that left nothing to fall back on.
      if (error && !fallback) *error = reason;
      continue;
    }
    // A library that loaded its forwarding target found no scanner of its own at its load.
    const bool forwarding =
        !candidate.forwardsTo.empty() && platform::DynamicLibrary::find(candidate.forwardsTo);
    // A library that forwards is never returned here; at most it becomes the fallback.
    if (!forwarding && library->exports().HasDevice() != 0) {
      if (chosen) *chosen = candidate.file;
      return library;
    }
    // A later loaded candidate replaces an earlier fallback, releasing it.
    fallback = std::move(library);
    fallbackFile = candidate.file;
  }
  if (fallback && chosen) *chosen = fallbackFile;
  return fallback;
}

std::unique_ptr<DeviceLibrary> DeviceLibrary::load(const std::string& file, std::string* error) {
  std::string loadError;
  auto library = platform::DynamicLibrary::load(file, &loadError);
  if (!library) {
    if (error) *error = "cannot load the device library " + file + ": " + loadError;
    return nullptr;
  }
  std::unique_ptr<DeviceLibrary> device(new DeviceLibrary(std::move(library)));
  bool complete = true;
  auto bind = [&](auto& slot, const char* name) {
    // The entry type comes from the slot's own pointer type, so each export is fetched with the
    // signature of its field.
    slot = device->library_->entry<std::remove_reference_t<decltype(slot)>>(name);
    // Binding goes on after a miss, but only the first missing export is named in the error.
    if (slot == nullptr && complete) {
      complete = false;
      if (error) *error = "the device library " + file + " has no export " + name;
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
  // An incomplete library is discarded and null is returned, so a caller never gets a partly bound
  // DeviceExports.
  return complete ? std::move(device) : nullptr;
}

}  // namespace orvel::pelliton
