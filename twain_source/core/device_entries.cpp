/*
 * Loads the scanner driver library and looks up each of its exports by name, filling the function
 * slots of `DeviceEntries`. `bindDeviceLibrary` loads the library, hands it to a
 * `LoadedDeviceLibrary` and asks that object to bind every slot in order. The result is only
 * returned when every slot was found. On any failure the caller gets null and the reason in
 * `error`.
 */
#include "device_entries.h"

#include <type_traits>

#include "orvel/platform/dynamic_library.h"

namespace orvel::twain {
namespace {

class LoadedDeviceLibrary final : public DeviceBinding {
 public:
  explicit LoadedDeviceLibrary(std::unique_ptr<platform::DynamicLibrary> library)
      : library_(std::move(library)) {}

  // Binds in the order the entries are listed; false at the first one missing.
  bool bindAll(std::string* error) {
    bool complete = true;
    // The slot's own function-pointer type picks the type to look up, so each slot gets exactly
    // the signature it was declared with. After the first miss, every later call does nothing.
    auto bind = [&](auto& slot, const char* name) {
      if (!complete) return;
      slot = library_->entry<std::remove_reference_t<decltype(slot)>>(name);
      if (slot == nullptr) {
        complete = false;
        // Only the first missing name is reported, since later binds are skipped.
        if (error) *error = std::string("missing entry ") + name;
      }
    };
    DeviceEntries& e = entries_;
    bind(e.InitializeDriver, "QDX450_InitializeDriver");
    bind(e.TerminateDriver, "QDX450_TerminateDriver");
    bind(e.DoCalibration, "QDX450_DoCalibration");
    bind(e.GetScannerAbility, "QDX450_GetScannerAbility");
    bind(e.SetScanParameter, "QDX450_SetScanParameter");
    bind(e.StartScan, "QDX450_StartScan");
    bind(e.StopScan, "QDX450_StopScan");
    bind(e.ReadData, "QDX450_ReadData");
    bind(e.GetLastErrorCode, "QDX450_GetLastErrorCode");
    bind(e.IsNeedCalibration, "QDX450_IsNeedCalibration");
    bind(e.HasDevice, "QDX450_HasDevice");
    bind(e.ButtonState, "QDX450_ButtonState");
    bind(e.IsPaperIn, "QDX450_IsPaperIn");
    bind(e.ScanBMPImage, "QDX450_ScanBMPImage");
    bind(e.MotorMove, "QDX450_MotorMove");
    bind(e.StartScanPage, "QDX450_StartScanPage");
    bind(e.StopScanPage, "QDX450_StopScanPage");
    bind(e.CreateGammaTable, "QDX450_CreateGammaTable");
    return complete;
  }

 private:
  // Held for as long as the bound entries may be called.
  std::unique_ptr<platform::DynamicLibrary> library_;
};

}  // namespace

std::unique_ptr<DeviceBinding> bindDeviceLibrary(std::string* error) {
  auto library = platform::DynamicLibrary::load(platform::libraryFileName("orv450.dll"), error);
  if (!library) return nullptr;
  auto bound = std::make_unique<LoadedDeviceLibrary>(std::move(library));
  // On a partial bind, `bound` goes out of scope here, taking the library with it.
  if (!bound->bindAll(error)) return nullptr;
  return bound;
}

}  // namespace orvel::twain
